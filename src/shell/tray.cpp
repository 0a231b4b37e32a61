// The tray icon over GtkStatusIcon: the one notification-area icon of GTK 3
// that has both a left click and a tooltip. Its objects are touched on the
// main thread only.

#include "shell/tray.h"

#include <cstring>
#include <utility>

#include "logging/logging.h"
#include "shell/log_target.h"

// GtkStatusIcon is deprecated in GTK 3 but has no replacement there that
// keeps the left click and the tooltip.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>

namespace murmo::shell {

// Wraps a status icon and its popup menu, turns GTK's signals into the two callbacks the caller
// gave, and lets other threads change or read the icon afterwards. create_tray_icon fills one
// TrayIcon, passes its raw address to the signal handlers and the embed timer, then stores a
// reference in all_tray_icons() so that address stays good. A button event reaches on_icon_event
// first and may then open the menu; choosing an item reaches on_menu_event with the id attached to
// that item. The set and describe functions do their GTK work inside run_on_main_and_wait.
struct TrayIcon {
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    bool menu_on_left_click = true;
    std::function<void(std::string_view id)> on_menu_event;
    std::function<void(const TrayIconEvent& event)> on_icon_event;
};

namespace {

// build_menu attaches each entry's id to its menu item under this key; on_menu_item_activate and
// describe_menu look it up by the same key.
constexpr const char* kEntryIdKey = "murmo-tray-entry-id";
constexpr guint kLeftButton = 1;
constexpr guint kMiddleButton = 2;
constexpr guint kRightButton = 3;
constexpr int kBytesPerPixel = 4;
constexpr int kBitsPerSample = 8;
// A notification area that runs embeds the icon well within this; after it
// the user is told why no icon shows.
constexpr guint kEmbedWaitSeconds = 5;

// The icons are never removed, so the callbacks' pointers stay valid.
std::vector<std::shared_ptr<TrayIcon>>& all_tray_icons() {
    // Allocated and never deleted, so no destructor at exit frees a TrayIcon that GTK still points
    // to.
    static auto* icons = new std::vector<std::shared_ptr<TrayIcon>>;
    return *icons;
}

bool is_valid_image(const RgbaImage& image) {
    // The zero checks are needed because a 0 × 0 image with no bytes would pass the size test. The
    // product is computed in size_t so large dimensions do not wrap at 32 bits; a 32 × 32 image
    // must hold 4096 bytes.
    return image.width > 0 && image.height > 0 &&
           image.rgba.size() == std::size_t{image.width} * image.height * kBytesPerPixel;
}

// A pixbuf of its own copy of the pixels.
GdkPixbuf* pixbuf_of(const RgbaImage& image) {
    // g_bytes_new copies the pixels, so the caller's image may go away at once. The pixbuf keeps
    // its own reference to the bytes, and whoever receives the pixbuf must unref it.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, kBitsPerSample, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width) * kBytesPerPixel);
    g_bytes_unref(bytes);
    return pixbuf;
}

// The reverse of pixbuf_of. A null pixbuf, or one that is not four 8-bit channels, gives an empty
// 0 × 0 image rather than an error.
RgbaImage image_of(GdkPixbuf* pixbuf) {
    RgbaImage image;
    if (pixbuf == nullptr || gdk_pixbuf_get_n_channels(pixbuf) != kBytesPerPixel ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != kBitsPerSample) {
        return image;
    }
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    // Reading this way avoids the copy that gdk_pixbuf_get_pixels makes of a pixbuf built from
    // read-only bytes.
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const std::size_t row_bytes = std::size_t{image.width} * kBytesPerPixel;
    image.rgba.resize(row_bytes * image.height);
    // Rows are copied one by one because a pixbuf may pad them. With 3 pixels a row takes 12
    // bytes; if the stride were 16, row 2 would be read at offset 32 and written at 24.
    for (uint32_t row = 0; row < image.height; ++row) {
        std::memcpy(&image.rgba[row * row_bytes], pixels + row * stride, row_bytes);
    }
    return image;
}

TrayButton button_of(guint button) {
    switch (button) {
        case kLeftButton:
            return TrayButton::Left;
        case kMiddleButton:
            return TrayButton::Middle;
        case kRightButton:
            return TrayButton::Right;
        default:
            return TrayButton::Other;
    }
}

void deliver_icon_event(TrayIcon& tray, const GdkEventButton& event, TrayButtonState state) {
    if (!tray.on_icon_event) {
        return;
    }
    TrayIconEvent icon_event;
    icon_event.button = button_of(event.button);
    icon_event.state = state;
    icon_event.position = {static_cast<int32_t>(event.x_root), static_cast<int32_t>(event.y_root)};
    // The handler is called from a GTK signal, and an exception must not unwind through GTK's C
    // frames.
    try {
        tray.on_icon_event(icon_event);
    } catch (const std::exception& error) {
        LOG_ERROR(kShellTarget, "handler do ícone da bandeja: {}", error.what());
    }
}

void open_menu(TrayIcon& tray, GdkEventButton* trigger) {
    // The event that caused the popup is passed on because GTK uses its device and time for the
    // menu's grab.
    gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), reinterpret_cast<GdkEvent*>(trigger));
}

// Every press and release goes to the icon handler; GTK's own reactions
// (activate, popup-menu) are replaced by ours.
gboolean on_button_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    // GDK reports a double click's second press as an ordinary press too, so skipping the extra
    // event still gives the handler Down, Up, Down, Up.
    if (event->type != GDK_BUTTON_PRESS) {
        return TRUE;  // the extra events of a double or triple click
    }
    deliver_icon_event(tray, *event, TrayButtonState::Down);
    if (event->button == kRightButton) {
        open_menu(tray, event);
    }
    return TRUE;
}

// The left button's menu opens at the release, after the icon handler has
// acted on it: opened at the press, the menu's grab would swallow the release.
gboolean on_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    deliver_icon_event(tray, *event, TrayButtonState::Up);
    if (event->button == kLeftButton && tray.menu_on_left_click) {
        open_menu(tray, event);
    }
    return TRUE;
}

void on_menu_item_activate(GtkMenuItem* item, gpointer data) {
    auto& tray = *static_cast<TrayIcon*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kEntryIdKey));
    if (id == nullptr || !tray.on_menu_event) {
        return;
    }
    try {
        tray.on_menu_event(id);
    } catch (const std::exception& error) {
        LOG_ERROR(kShellTarget, "handler do menu da bandeja: {}", error.what());
    }
}

GtkWidget* build_menu(const std::vector<TrayMenuEntry>& entries, TrayIcon& tray) {
    GtkWidget* menu = gtk_menu_new();
    // The menu is given no parent widget here, so the tray holds a reference of its own.
    g_object_ref_sink(menu);
    for (const TrayMenuEntry& entry : entries) {
        GtkWidget* item = entry.kind == TrayMenuEntry::Kind::Separator
                              ? gtk_separator_menu_item_new()
                              : gtk_menu_item_new_with_label(entry.label.c_str());
        if (entry.kind == TrayMenuEntry::Kind::Item) {
            // The item owns this copy and frees it with itself; the entries belong to the
            // settings, which end with create_tray_icon.
            g_object_set_data_full(G_OBJECT(item), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
            gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
            g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activate), &tray);
        }
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
}

std::vector<TrayMenuEntry> describe_menu(GtkWidget* menu) {
    std::vector<TrayMenuEntry> entries;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next) {
        auto* widget = static_cast<GtkWidget*>(child->data);
        TrayMenuEntry entry;
        // Tested first because a separator is also a GtkMenuItem; the other order would report it
        // as an item.
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            entry.kind = TrayMenuEntry::Kind::Separator;
        } else if (GTK_IS_MENU_ITEM(widget)) {
            const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kEntryIdKey));
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
            entry.id = id != nullptr ? id : "";
            entry.label = label != nullptr ? label : "";
        }
        entry.enabled = gtk_widget_get_sensitive(widget) != FALSE;
        entries.push_back(std::move(entry));
    }
    // Frees only the list; the widgets still belong to the menu.
    g_list_free(children);
    return entries;
}

// Without a notification area GTK keeps the icon quietly, and the user has
// no way to the menu: say so once.
gboolean warn_if_not_embedded(gpointer data) {
    auto* tray = static_cast<TrayIcon*>(data);
    if (gtk_status_icon_is_embedded(tray->icon) == FALSE) {
        LOG_WARN(kShellTarget,
                 "Nenhuma área de notificação encontrada em {} s: sem ícone nem menu na bandeja (a janela "
                 "principal e o atalho funcionam)",
                 kEmbedWaitSeconds);
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_tray_icon(TraySettings settings) {
    if (!is_valid_image(settings.image)) {
        return Error{"imagem inválida para o ícone da bandeja"};
    }
    // On the heap before the menu is built, because the handlers connected below keep this
    // address.
    auto tray = std::make_shared<TrayIcon>();
    tray->menu_on_left_click = settings.menu_on_left_click;
    tray->on_menu_event = std::move(settings.on_menu_event);
    tray->on_icon_event = std::move(settings.on_icon_event);
    tray->menu = build_menu(settings.menu, *tray);

    GdkPixbuf* pixbuf = pixbuf_of(settings.image);
    tray->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    // The icon holds its own reference to the pixbuf.
    g_object_unref(pixbuf);
    if (tray->icon == nullptr) {
        return Error{"não foi possível criar o ícone da bandeja"};
    }
    gtk_status_icon_set_tooltip_text(tray->icon, settings.tooltip.c_str());
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_button_press), tray.get());
    g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_button_release), tray.get());
    gtk_status_icon_set_visible(tray->icon, TRUE);
    // The timer fires only from the main loop, so the push below has already made the tray
    // permanent by then.
    g_timeout_add_seconds(kEmbedWaitSeconds, warn_if_not_embedded, tray.get());
    all_tray_icons().push_back(tray);
    return tray;
}

Result<void> set_tray_image(const std::shared_ptr<TrayIcon>& tray, const RgbaImage& image) {
    // Checked before switching threads; a refused image leaves the current one showing.
    if (!is_valid_image(image)) {
        return Error{"imagem inválida para o ícone da bandeja"};
    }
    // Capturing by reference works because the call returns only after the lambda has run.
    run_on_main_and_wait([&] {
        GdkPixbuf* pixbuf = pixbuf_of(image);
        gtk_status_icon_set_from_pixbuf(tray->icon, pixbuf);
        g_object_unref(pixbuf);
    });
    return {};
}

Result<void> set_tray_tooltip(const std::shared_ptr<TrayIcon>& tray, std::string_view tooltip) {
    // A string_view need not end in a null character, which GTK's C string needs.
    const std::string text(tooltip);
    run_on_main_and_wait([&] { gtk_status_icon_set_tooltip_text(tray->icon, text.c_str()); });
    return {};
}

void set_tray_icons_visible(bool visible) {
    // The list is walked on the main thread, where create_tray_icon also adds to it, so it needs
    // no lock. An icon created after a hide still starts visible.
    run_on_main_and_wait([visible] {
        for (const std::shared_ptr<TrayIcon>& tray : all_tray_icons()) {
            if (!visible) gtk_menu_popdown(GTK_MENU(tray->menu));
            gtk_status_icon_set_visible(tray->icon, visible ? TRUE : FALSE);
        }
    });
}

TrayDescription describe_tray_icon(const std::shared_ptr<TrayIcon>& tray) {
    TrayDescription description;
    run_on_main_and_wait([&] {
        // The pixbuf is borrowed from the icon and must not be unreferenced, whereas the tooltip
        // below is a copy to free.
        description.image = image_of(gtk_status_icon_get_pixbuf(tray->icon));
        gchar* tooltip = gtk_status_icon_get_tooltip_text(tray->icon);
        description.tooltip = tooltip != nullptr ? tooltip : "";
        g_free(tooltip);
        description.menu = describe_menu(tray->menu);
        description.embedded = gtk_status_icon_is_embedded(tray->icon) != FALSE;
    });
    return description;
}

}  // namespace murmo::shell
