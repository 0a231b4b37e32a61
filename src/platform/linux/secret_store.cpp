/*
 * Encrypts text with libsodium's secretbox under one random key, which is kept in the Secret
 * Service and reached through libsecret. Sealing and opening both get the key from user_key, which
 * holds it in memory after the first success; only sealing may create a missing one. Below that,
 * fetch_key opens a Conversation, a private main context with a deadline, and runs open, search
 * and, where allowed, create on it in that order. These asynchronous calls leave their results in
 * a CallSlot, which the waiting code hands to the matching finish function.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace murmo {
namespace {

// The sealing key lives in the Secret Service as one item of this schema.
constexpr const char* kSchemaName = "app.murmo.SessionKey";
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurposeValue = "session-key";
constexpr const char* kItemLabel = "Murmo — chave da sessão";
constexpr const char* kSecretContentType = "text/plain";

// A store that answers at all answers in milliseconds; past this the whole
// conversation is cancelled, and past the grace period it is abandoned.
constexpr gint64 kConversationTimeoutUs = gint64{3} * G_USEC_PER_SEC;
constexpr gint64 kCancelGraceUs = G_USEC_PER_SEC;
// Also the longest that a blocking wait in run goes without rechecking whether to give up.
constexpr guint kTickMs = 100;
constexpr std::chrono::seconds kRetryFailedStoreAfter{60};
// Bounds the clean-up in ~Conversation, so that a context that keeps producing work cannot hold
// the destructor.
constexpr int kDrainRounds = 100;

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;
// Two hex digits for each byte: the 32-byte key is stored as 64 characters.
constexpr std::size_t kKeyHexLength = crypto_secretbox_KEYBYTES * 2;

// libsecret is given a plain pointer, so the schema is a static, built once. The zeroed value
// leaves attributes[1].name null, which ends the attribute list.
const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema value{};
        value.name = kSchemaName;
        value.flags = SECRET_SCHEMA_NONE;
        value.attributes[0].name = kPurposeAttribute;
        value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return value;
    }();
    return &schema;
}

// Without an address GLib would try to autolaunch a bus of its own, which
// outlives us; treat that as "no store" instead.
bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        return true;
    }
    // With the variable unset or empty, a bus can still listen at its usual place in the runtime
    // folder; only an actual socket there counts.
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir == nullptr || *runtime_dir == '\0') {
        return false;
    }
    struct stat info {};
    const std::string bus_path = std::string(runtime_dir) + "/bus";
    return ::stat(bus_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Takes ownership of the error and frees it, so the text is copied out first. A null error gives
// the generic text.
std::string take_error_text(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "erro desconhecido";
    if (error != nullptr) {
        g_error_free(error);
    }
    return text;
}

// Where one asynchronous call leaves its result. Shared with the callback so
// that an abandoned call that completes late writes into live memory.
struct CallSlot {
    // Null until the call completes, which is what run waits on.
    GAsyncResult* result = nullptr;
    ~CallSlot() {
        if (result != nullptr) {
            g_object_unref(result);
        }
    }
};

// GLib only lends the result for the length of the callback, hence the extra reference. The data
// is a shared_ptr on the heap, made by run for this one call and deleted here.
void on_call_done(GObject* /*source*/, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<std::shared_ptr<CallSlot>*>(data);
    (*slot)->result = G_ASYNC_RESULT(g_object_ref(result));
    delete slot;
}

// One bounded conversation with the store, on a private main context so that
// it neither depends on nor disturbs the program's own main loop.
struct Conversation {
    GMainContext* context = g_main_context_new();
    GCancellable* cancellable = g_cancellable_new();
    GSource* ticker = g_timeout_source_new(kTickMs);
    // Set once for the whole conversation: if opening takes 2 s, search and create have 1 s left
    // between them.
    gint64 deadline_us = g_get_monotonic_time() + kConversationTimeoutUs;
    bool gave_up = false;

    Conversation() {
        // GIO delivers a call's completion to the context that was the thread's default when the
        // call started, so this must come before the first call. The push and the pop belong to
        // the same thread, so a Conversation has to end on the thread that made it.
        g_main_context_push_thread_default(context);
        g_source_set_callback(ticker, &Conversation::on_tick, this, nullptr);
        g_source_attach(ticker, context);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;
    ~Conversation() {
        // The ticker holds a pointer to this object, so it goes before the context is iterated
        // again.
        g_source_destroy(ticker);
        g_source_unref(ticker);
        // Objects released before this point hand their clean-up (the D-Bus
        // signal subscriptions' data) to this context; let it run.
        for (int round = 0; round < kDrainRounds && g_main_context_pending(context); ++round) {
            g_main_context_iteration(context, FALSE);
        }
        g_main_context_pop_thread_default(context);
        g_object_unref(cancellable);
        g_main_context_unref(context);
    }

    // From 3 s on it cancels the pending call, which normally still completes, with a cancellation
    // error. From 4 s on it sets gave_up, for a call that does not react even to that.
    static gboolean on_tick(gpointer data) {
        auto* self = static_cast<Conversation*>(data);
        const gint64 now = g_get_monotonic_time();
        if (now >= self->deadline_us) {
            g_cancellable_cancel(self->cancellable);
        }
        if (now >= self->deadline_us + kCancelGraceUs) {
            self->gave_up = true;
        }
        return G_SOURCE_CONTINUE;
    }

    bool timed_out() const { return g_get_monotonic_time() >= deadline_us; }

    // Starts a call through `start(cancellable, callback, user_data)` and runs
    // the private context until it completes; null when it had to be abandoned.
    template <typename Start>
    std::shared_ptr<CallSlot> run(Start&& start) {
        // Two owners: the local pointer and the heap copy that travels with the call. If run gives
        // up, the copy alone keeps the slot alive.
        auto slot = std::make_shared<CallSlot>();
        start(cancellable, &on_call_done, new std::shared_ptr<CallSlot>(slot));
        while (slot->result == nullptr && !gave_up) {
            // Blocks until something happens; without the ticker a silent store would never let
            // the loop look at gave_up.
            g_main_context_iteration(context, TRUE);
        }
        return slot->result != nullptr ? slot : nullptr;
    }

    // Takes ownership of the error, which may be null. Past the deadline the error is most likely
    // our own cancellation, so it is dropped in favour of a timeout message.
    Error failure(GError* error) const {
        if (timed_out()) {
            if (error != nullptr) {
                g_error_free(error);
            }
            return make_error("o cofre de senhas não respondeu a tempo");
        }
        return make_error(take_error_text(error));
    }
};

// Owns one GObject reference and releases it on every return path. An ObjectRef declared after the
// Conversation is released before it, so its clean-up still reaches the context's final drain.
struct ObjectRef {
    gpointer object = nullptr;
    explicit ObjectRef(gpointer value) : object(value) {}
    ObjectRef(const ObjectRef&) = delete;
    ObjectRef& operator=(const ObjectRef&) = delete;
    ~ObjectRef() {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};

// The table has no free functions because its key and value are static strings. The caller
// releases the table itself.
GHashTable* key_attributes() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>(kPurposeAttribute), const_cast<char*>(kPurposeValue));
    return attributes;
}

// Takes ownership of the value; null is accepted and gives no key. The text must be exactly 64 hex
// digits: with no ignore list, a space or other stray character fails the decoding.
std::optional<Key> key_from_secret(SecretValue* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    std::optional<Key> key;
    Key decoded{};
    size_t decoded_length = 0;
    if (text != nullptr && length == kKeyHexLength &&
        sodium_hex2bin(decoded.data(), decoded.size(), text, length, nullptr, &decoded_length, nullptr) ==
            0 &&
        decoded_length == decoded.size()) {
        key = decoded;
    }
    sodium_memzero(decoded.data(), decoded.size());
    secret_value_unref(value);
    return key;
}

// Opens an instance of its own instead of the one libsecret shares across the process, so it lives
// on this conversation's context. The caller owns the returned reference.
Result<SecretService*> open_service(Conversation& talk) {
    auto done = talk.run([](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, callback,
                            data);
    });
    if (!done) {
        return talk.failure(nullptr);
    }
    GError* error = nullptr;
    SecretService* service = secret_service_open_finish(done->result, &error);
    if (service == nullptr) {
        return talk.failure(error);
    }
    return service;
}

// Looks for an existing key without ever unlocking anything.
Result<std::optional<Key>> find_key(Conversation& talk, SecretService* service) {
    GHashTable* attributes = key_attributes();
    auto done = talk.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_service_search(service, key_schema(), attributes,
                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                              cancellable, callback, data);
    });
    g_hash_table_unref(attributes);
    if (!done) {
        return talk.failure(nullptr);
    }
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service, done->result, &error);
    // A null list is also the normal answer when nothing matches, so only the error tells a
    // failure.
    if (error != nullptr) {
        return talk.failure(error);
    }
    std::optional<Key> key;
    // Stops at the first usable key; locked items and malformed secrets are passed over.
    for (GList* entry = items; entry != nullptr && !key; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (!secret_item_get_locked(item)) {
            key = key_from_secret(secret_item_get_secret(item));
        }
    }
    g_list_free_full(items, g_object_unref);
    return key;
}

// Creating an item in a locked collection would make the store prompt the
// user; we only ever create in an already unlocked default collection.
Result<Key> create_key(Conversation& talk, SecretService* service) {
    auto found = talk.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable,
                                    callback, data);
    });
    if (!found) {
        return talk.failure(nullptr);
    }
    GError* error = nullptr;
    ObjectRef collection(secret_collection_for_alias_finish(found->result, &error));
    // Null without an error means that no collection carries the default alias.
    if (collection.object == nullptr) {
        if (error != nullptr) {
            return talk.failure(error);
        }
        return make_error("o cofre de senhas não tem coleção padrão");
    }
    if (secret_collection_get_locked(static_cast<SecretCollection*>(collection.object))) {
        return make_error("a coleção padrão do cofre de senhas está trancada");
    }

    Key key{};
    randombytes_buf(key.data(), key.size());
    // One character more than the digits, for the terminating zero that sodium_bin2hex writes. The
    // stored length leaves it out, as key_from_secret expects.
    std::array<char, kKeyHexLength + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
    SecretValue* value = secret_value_new(hex.data(), static_cast<gssize>(kKeyHexLength), kSecretContentType);
    sodium_memzero(hex.data(), hex.size());

    GHashTable* attributes = key_attributes();
    auto created = talk.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        // With REPLACE, an item that already has the same attributes is overwritten instead of
        // gaining a twin.
        secret_item_create(static_cast<SecretCollection*>(collection.object), key_schema(), attributes,
                           kItemLabel, value, SECRET_ITEM_CREATE_REPLACE, cancellable, callback, data);
    });
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (!created) {
        return talk.failure(nullptr);
    }
    ObjectRef item(secret_item_create_finish(created->result, &error));
    if (item.object == nullptr) {
        return talk.failure(error);
    }
    return key;
}

// None: the store answered that it holds no key (and none was to be made).
Result<std::optional<Key>> fetch_key(bool create_when_missing) {
    if (!session_bus_configured()) {
        return make_error("nenhum barramento de sessão D-Bus");
    }
    Conversation talk;
    Result<SecretService*> opened = open_service(talk);
    if (!opened) {
        return make_error(opened.error());
    }
    // Declared after talk on purpose: the service must be released while the context still exists
    // to run its clean-up.
    ObjectRef service(opened.value());
    Result<std::optional<Key>> existing = find_key(talk, opened.value());
    // An error returns here too, so a failed search never leads to a new key.
    if (!existing || existing.value() || !create_when_missing) {
        return existing;
    }
    Result<Key> created = create_key(talk, opened.value());
    if (!created) {
        return make_error(created.error());
    }
    return std::optional<Key>(created.value());
}

struct StoreFailure {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

// The key is fetched once per process; the lock also keeps two threads from
// creating two different keys at the same time. A store that failed is not
// asked again for a while: a stalled one costs seconds per attempt, and every
// token hand-over and refresh would pay them again.
Result<Key> user_key(bool create_when_missing) {
    static std::mutex mutex;
    static std::optional<Key> cached;
    static std::optional<StoreFailure> last_failure;
    std::lock_guard lock(mutex);
    if (cached) {
        return *cached;
    }
    // Taken before the attempt, so the pause includes its duration: after a 4 s failure, 56 s
    // remain.
    const auto now = std::chrono::steady_clock::now();
    if (last_failure && now - last_failure->at < kRetryFailedStoreAfter) {
        return make_error(last_failure->text);
    }
    // The mutex stays held during the conversation, so other callers wait for this answer instead
    // of asking themselves.
    Result<std::optional<Key>> fetched = fetch_key(create_when_missing);
    if (!fetched) {
        last_failure = StoreFailure{fetched.error(), now};
        return make_error(fetched.error());
    }
    last_failure.reset();
    // A missing key is an answer, not a store failure: it starts no pause, and a later call that
    // may create the key goes straight to the store.
    if (!fetched.value()) {
        return make_error("chave da sessão ausente do cofre de senhas");
    }
    cached = *fetched.value();
    return *cached;
}

bool sodium_ready() {
    // sodium_init returns 1 when the library was already initialised, so only a negative result is
    // a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<std::string> protect_for_user(std::string_view plain) {
    if (!sodium_ready()) {
        return make_error("libsodium não inicializou");
    }
    Result<Key> key = user_key(true);
    if (!key) {
        return make_error(key.error());
    }
    std::string sealed(kSealedPrefix);
    const std::size_t nonce_at = sealed.size();
    // Layout after the prefix: 24 bytes of nonce, 16 of authentication tag, then as many as the
    // plain text. Ten plain bytes give 50.
    sealed.resize(nonce_at + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data() + nonce_at);
    // The key is the same for every text, so each one needs a fresh nonce; it is not secret and is
    // stored in front.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key.value().data());
    // Wipes this call's copy; the one cached in user_key stays.
    sodium_memzero(key.value().data(), key.value().size());
    return sealed;
}

std::optional<std::string> unprotect_for_user(std::string_view stored) {
    if (!is_sealed_form(stored) || !sodium_ready()) {
        return std::nullopt;
    }
    std::string_view box = stored.substr(kSealedPrefix.size());
    // Keeps the subtractions below from wrapping around, and turns short input away before the
    // store is asked. Exactly 40 bytes is valid and opens to an empty string.
    if (box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    // Never creates a key: a new one could not open text sealed under another.
    Result<Key> key = user_key(false);
    if (!key) {
        return std::nullopt;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
    const auto* cipher = nonce + crypto_secretbox_NONCEBYTES;
    // The tag counts as part of the cipher text: a 50-byte box leaves 26 here and 10 bytes of
    // plain text.
    const std::size_t cipher_size = box.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(cipher_size - crypto_secretbox_MACBYTES, '\0');
    const int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), cipher,
                                                  cipher_size, nonce, key.value().data());
    sodium_memzero(key.value().data(), key.value().size());
    // The tag did not match: another key, or altered data. The caller gets the same empty result
    // as for any other failure.
    if (opened != 0) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace murmo
