/*
 * Reads text and boolean members from a command call's JSON arguments, turning what does not fit
 * into an error that carries the command and key. The readers share one path: member looks the
 * value up, then the reader checks its type and copies it out. A null pointer from member means
 * absent or null alike; optional readers return it as an empty optional, while required readers
 * let required_absent choose the error.
 */
#include "commands/arguments.h"

namespace murmo::commands {
namespace {

// The same wording as the shell's own argument errors.
constexpr std::string_view kMissing = "ausente";
constexpr std::string_view kExpectedText = "esperava um texto";
constexpr std::string_view kExpectedBoolean = "esperava um booleano";

Error argument_failure(const shell::Invocation& call, std::string_view key, std::string_view why) {
    return make_error(shell::argument_error(call.command, key, why));
}

// The member's value; none when missing or null. Arguments that are not an
// object hold no key at all.
Result<const nlohmann::ordered_json*> member(const shell::Invocation& call, std::string_view key) {
    // This fails the optional readers too: arguments that are not an object are an error, not an
    // empty set of members.
    if (!call.args.is_object()) {
        return argument_failure(call, key, kMissing);
    }
    const auto found = call.args.find(key);
    if (found == call.args.end() || found->is_null()) {
        return static_cast<const nlohmann::ordered_json*>(nullptr);
    }
    // Points into call.args, so it is valid only as long as they are; the readers copy the value
    // before returning.
    return &*found;
}

Error wrong_kind(const shell::Invocation& call, std::string_view key, std::string_view expected) {
    return argument_failure(call, key, expected);
}

// A required member that is null has the wrong kind; only an absent one is missing.
Error required_absent(const shell::Invocation& call, std::string_view key, std::string_view expected) {
    // For a required text, {"k": null} gives the "expected" wording and {} the missing one. member
    // has already refused arguments that are not an object.
    return call.args.contains(key) ? wrong_kind(call, key, expected) : argument_failure(call, key, kMissing);
}

}  // namespace

Result<std::optional<std::string>> optional_text(const shell::Invocation& call, std::string_view key) {
    auto value = member(call, key);
    if (!value) {
        return Error{value.error()};
    }
    // Two separate questions: the test above asks whether the lookup failed, this one whether it
    // found a value.
    if (*value == nullptr) {
        return std::optional<std::string>();
    }
    if (!(*value)->is_string()) {
        return wrong_kind(call, key, kExpectedText);
    }
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::string> required_text(const shell::Invocation& call, std::string_view key) {
    auto value = member(call, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return required_absent(call, key, kExpectedText);
    }
    // Nothing is converted: the number 5 is refused, not read as "5".
    if (!(*value)->is_string()) {
        return wrong_kind(call, key, kExpectedText);
    }
    return (*value)->get<std::string>();
}

Result<std::optional<bool>> optional_bool(const shell::Invocation& call, std::string_view key) {
    auto value = member(call, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return std::optional<bool>();
    }
    if (!(*value)->is_boolean()) {
        return wrong_kind(call, key, kExpectedBoolean);
    }
    return std::optional<bool>((*value)->get<bool>());
}

Result<bool> required_bool(const shell::Invocation& call, std::string_view key) {
    auto value = member(call, key);
    if (!value) {
        return Error{value.error()};
    }
    // Compares the pointer, not the boolean behind it, so a member set to false goes on and is
    // returned.
    if (*value == nullptr) {
        return required_absent(call, key, kExpectedBoolean);
    }
    if (!(*value)->is_boolean()) {
        return wrong_kind(call, key, kExpectedBoolean);
    }
    return (*value)->get<bool>();
}

}  // namespace murmo::commands
