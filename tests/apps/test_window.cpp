// Another application on the test desktop, standing in for wherever the user
// dictates: one window with a single focused widget. It reports on standard
// output, one JSON object a line, when it is ready, every key event that
// reaches it, every change of its text, its selection and its pre-edit, and
// every time its widget gains or loses the focus.
//
//   murmo_test_window --title T --widget entry|completion|button|readonly|textview
//                     [--late-paste MS] [--text TEXT]
//
// --late-paste makes the entry fetch the clipboard MS milliseconds after
// Ctrl+V instead of at once, like a slow application would. --text puts a
// text in the widget before it is shown. "completion" is an entry with a
// completion list; it also reports when the list's popup opens and closes.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Defaults hold for options that are not given: an entry, no text, and -1 for late_paste_ms, which
// leaves the entry's own Ctrl+V in place. Zero already counts as a late paste, because main tests
// for >= 0.
struct Options {
    std::string title = "Murmo Test Window";
    std::string widget = "entry";
    int late_paste_ms = -1;
    std::string text;
};

// Words the completion list offers.
constexpr const char* kCompletions[] = {"murmo", "murmurar", "murmúrio", "mundo"};
// Sets how finely watch_completion_popup can see: a popup that opens and closes between two ticks
// goes unreported.
constexpr guint kPopupPollMs = 5;

// The one widget under test. The callbacks read it instead of their arguments, so main must set it
// before the window is shown.
GtkWidget* g_widget = nullptr;
bool g_ready_reported = false;
bool g_popup_shown = false;

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of "ú" are negative and would pass the < 0x20 test
        // below; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            // Six characters and the terminating NUL need seven bytes.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void report(const std::string& json) {
    std::fputs(json.c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output is fully buffered when it is a pipe, so without the flush the reading test
    // would wait for lines already written.
    std::fflush(stdout);
}

// The entry keeps ownership of its text, whereas the text buffer hands out a new string that must
// be freed after copying. A button has no text and gives an empty string.
std::string widget_text() {
    if (GTK_IS_ENTRY(g_widget)) {
        return gtk_entry_get_text(GTK_ENTRY(g_widget));
    }
    if (GTK_IS_TEXT_VIEW(g_widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_widget));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string copy = text;
        g_free(text);
        return copy;
    }
    return {};
}

// Takes no arguments because it serves two "changed" signals with different senders, the entry's
// and the text buffer's; the text comes from g_widget.
void on_text_changed() {
    report("{\"text\":" + json_string(widget_text()) + "}");
}

// Offsets count characters, not bytes. With nothing selected both are the cursor: a cursor after
// the third character reports [3,3]. It is connected to two properties, so one action that changes
// both can give two lines.
void on_selection_changed() {
    int start = 0;
    int end = 0;
    if (!gtk_editable_get_selection_bounds(GTK_EDITABLE(g_widget), &start, &end)) {
        start = end = gtk_editable_get_position(GTK_EDITABLE(g_widget));
    }
    report("{\"selection\":[" + std::to_string(start) + "," + std::to_string(end) + "]}");
}

gboolean on_focus_change(GtkWidget* /*widget*/, GdkEventFocus* event, gpointer /*data*/) {
    report(std::string("{\"focus\":") + (event->in != 0 ? "true" : "false") + "}");
    // FALSE lets the widget's own focus handling run after the report; TRUE would cut it off.
    return FALSE;
}

void on_preedit_changed(GtkEntry* /*entry*/, gchar* preedit, gpointer /*data*/) {
    report("{\"preedit\":" + json_string(preedit != nullptr ? preedit : "") + "}");
}

// GTK tells nobody when the completion popup opens or closes: look for a
// visible popup window of ours.
gboolean watch_completion_popup(gpointer /*data*/) {
    bool shown = false;
    // The list is ours to free but the windows in it are not, hence g_list_free without
    // unreferencing the elements.
    GList* windows = gtk_window_list_toplevels();
    for (GList* at = windows; at != nullptr; at = at->next) {
        GtkWindow* window = GTK_WINDOW(at->data);
        if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP &&
            gtk_widget_get_visible(GTK_WIDGET(window))) {
            shown = true;
        }
    }
    g_list_free(windows);
    // Only a change is reported; otherwise every tick would write a line.
    if (shown != g_popup_shown) {
        g_popup_shown = shown;
        report(std::string("{\"popup\":") + (shown ? "true" : "false") + "}");
    }
    return G_SOURCE_CONTINUE;
}

// Builds a one-column model for the entry's completion and starts the popup watch. With GTK's
// default prefix matching, "mu" offers all four words and "mur" leaves out "mundo".
void add_completion(GtkWidget* entry) {
    GtkListStore* words = gtk_list_store_new(1, G_TYPE_STRING);
    for (const char* word : kCompletions) {
        GtkTreeIter row;
        gtk_list_store_append(words, &row);
        gtk_list_store_set(words, &row, 0, word, -1);
    }
    GtkEntryCompletion* completion = gtk_entry_completion_new();
    gtk_entry_completion_set_model(completion, GTK_TREE_MODEL(words));
    gtk_entry_completion_set_text_column(completion, 0);
    gtk_entry_completion_set_minimum_key_length(completion, 1);
    gtk_entry_set_completion(GTK_ENTRY(entry), completion);
    // The entry now holds the completion and the completion holds the model, so the references
    // from creating them can be dropped.
    g_object_unref(completion);
    g_object_unref(words);
    g_timeout_add(kPopupPollMs, watch_completion_popup, nullptr);
}

// Connected to the window, which gets key events before it passes them to the focused widget. Keys
// that on_entry_key swallows are therefore reported too, and FALSE lets them travel on.
gboolean on_key(GtkWidget* /*window*/, GdkEventKey* event, gpointer /*data*/) {
    const char* name = gdk_keyval_name(event->keyval);
    report(std::string("{\"key\":") + json_string(name ? name : "") +
           ",\"press\":" + (event->type == GDK_KEY_PRESS ? "true" : "false") +
           ",\"state\":" + std::to_string(event->state) + "}");
    return FALSE;
}

// GTK calls this once the clipboard's owner has answered; text is null when no text could be had,
// and then nothing is inserted.
void insert_clipboard_text(GtkClipboard* /*clipboard*/, const gchar* text, gpointer /*data*/) {
    if (text != nullptr) {
        int position = gtk_editable_get_position(GTK_EDITABLE(g_widget));
        // position is read and written: inserting "abc" at 2 leaves it at 5. The cursor does not
        // follow by itself, so the next line moves it behind the insertion as a paste would.
        gtk_editable_insert_text(GTK_EDITABLE(g_widget), text, -1, &position);
        gtk_editable_set_position(GTK_EDITABLE(g_widget), position);
    }
}

// The clipboard is asked when the delay ends, not when the key is pressed, so whatever it holds by
// then is pasted. Returning G_SOURCE_REMOVE makes the timer fire once.
gboolean fetch_clipboard_late(gpointer /*data*/) {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), insert_clipboard_text, nullptr);
    return G_SOURCE_REMOVE;
}

// The delay travels inside the data pointer itself, so there is nothing to free. main connects
// this handler only for delays of zero or more, which keeps the cast to guint valid.
gboolean on_entry_key(GtkWidget* /*entry*/, GdkEventKey* event, gpointer data) {
    const int delay_ms = GPOINTER_TO_INT(data);
    const bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    // Shift or Caps Lock turns the key value into V, so both are matched.
    if (ctrl && (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V)) {
        g_timeout_add(static_cast<guint>(delay_ms), fetch_clipboard_late, nullptr);
        // TRUE stops the entry's own paste, which would otherwise insert the text at once and a
        // second time after the delay.
        return TRUE;
    }
    return FALSE;
}

// The window can be mapped more than once, and the flag keeps the ready line to a single one. The
// number reported is the X window id, which exists only once the window is realized.
gboolean report_ready(gpointer data) {
    GtkWidget* window = GTK_WIDGET(data);
    if (g_ready_reported) {
        return G_SOURCE_REMOVE;
    }
    g_ready_reported = true;
    const unsigned long xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    report("{\"ready\":" + std::to_string(xid) + "}");
    return G_SOURCE_REMOVE;
}

gboolean on_map(GtkWidget* window, GdkEvent* /*event*/, gpointer /*data*/) {
    gtk_widget_grab_focus(g_widget);
    // Idle sources rank below GDK's events, so events already waiting are handled before the ready
    // line goes out.
    g_idle_add(report_ready, window);
    return FALSE;
}

Options parse_options(int argc, char** argv) {
    Options options;
    // Options come in pairs: i is the name and i + 1 its value, so "--title T --widget button" is
    // read at i = 1 and i = 3.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--title") {
            options.title = argv[i + 1];
        } else if (name == "--widget") {
            options.widget = argv[i + 1];
        } else if (name == "--late-paste") {
            options.late_paste_ms = std::atoi(argv[i + 1]);
        } else if (name == "--text") {
            options.text = argv[i + 1];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            std::exit(2);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before gtk_init, which opens the display. The ready report needs an X11 window for
    // its id.
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    // gtk_init has by now removed GTK's own options from argv, so they do not end up as unknown
    // ones here.
    const Options options = parse_options(argc, argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);

    if (options.widget == "entry" || options.widget == "completion") {
        g_widget = gtk_entry_new();
        // Set before "changed" is connected, so the initial text gives no report; the text view
        // below keeps the same order.
        gtk_entry_set_text(GTK_ENTRY(g_widget), options.text.c_str());
        g_signal_connect(g_widget, "changed", G_CALLBACK(on_text_changed), nullptr);
        g_signal_connect_swapped(g_widget, "notify::selection-bound", G_CALLBACK(on_selection_changed),
                                 nullptr);
        g_signal_connect_swapped(g_widget, "notify::cursor-position", G_CALLBACK(on_selection_changed),
                                 nullptr);
        g_signal_connect(g_widget, "preedit-changed", G_CALLBACK(on_preedit_changed), nullptr);
        if (options.widget == "completion") {
            add_completion(g_widget);
        }
        if (options.late_paste_ms >= 0) {
            g_signal_connect(g_widget, "key-press-event", G_CALLBACK(on_entry_key),
                             GINT_TO_POINTER(options.late_paste_ms));
        }
    } else if (options.widget == "button") {
        g_widget = gtk_button_new_with_label("Botão");
    } else if (options.widget == "readonly" || options.widget == "textview") {
        g_widget = gtk_text_view_new();
        // Both kinds are the same text view. The read-only one can still take the focus and
        // receive keys, but typing does not change its text.
        const bool editable = options.widget == "textview";
        gtk_text_view_set_editable(GTK_TEXT_VIEW(g_widget), editable);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(g_widget), editable);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_widget)), "somente leitura", -1);
        g_signal_connect_swapped(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_widget)), "changed",
                                 G_CALLBACK(on_text_changed), nullptr);
    } else {
        std::fprintf(stderr, "unknown widget %s\n", options.widget.c_str());
        return 2;
    }
    gtk_widget_set_can_focus(g_widget, TRUE);
    g_signal_connect(g_widget, "focus-in-event", G_CALLBACK(on_focus_change), nullptr);
    g_signal_connect(g_widget, "focus-out-event", G_CALLBACK(on_focus_change), nullptr);
    gtk_container_add(GTK_CONTAINER(window), g_widget);
    // Showing comes last, with the handlers connected and g_widget inside the window, so that the
    // first map and focus events are not missed.
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
