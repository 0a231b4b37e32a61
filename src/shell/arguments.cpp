/*
 * Reads typed values out of the JSON arguments of a call and turns each mismatch into one uniform
 * error text. The readers share a pattern: member looks the key up and reports either an error, a
 * null pointer for "missing or null", or the value, whose type is then checked before it is
 * converted. Required readers turn the null pointer into an error, optional ones into an empty
 * optional. The versions taking an Invocation only unpack it and pass on.
 */
#include "shell/arguments.h"

#include <fmt/format.h>

namespace murmo::shell {
namespace {

Error argument_failure(std::string_view command, std::string_view key, std::string_view why) {
    return make_error(argument_error(command, key, why));
}

// The member's value; none when missing or null. Arguments that are not an
// object hold no key at all.
Result<const Arguments*> member(const Arguments& args, std::string_view command, std::string_view key) {
    if (!args.is_object()) {
        return argument_failure(command, key, kArgumentMissing);
    }
    const auto found = args.find(key);
    if (found == args.end() || found->is_null()) {
        // This is a success holding a null pointer, so callers test the Result first and the
        // pointer second.
        return static_cast<const Arguments*>(nullptr);
    }
    // Points into args without copying, so it is valid only while args lives unchanged.
    return &*found;
}

Error required_absent(const Arguments& args, std::string_view command, std::string_view key,
                      std::string_view expected) {
    // Separates the two cases member reports alike: for {"id": null} the key exists and the error
    // names the expected kind, for {} it says the argument is missing.
    return argument_failure(command, key, args.contains(key) ? expected : kArgumentMissing);
}

bool is_unsigned(const Arguments& value) {
    // The JSON library keeps signed and unsigned integers apart, so a 5 stored as signed is
    // accepted by the second test. -1 fails both, and so does 5.0, which is a floating-point
    // number.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view why) {
    // The key comes before the command in the text, the reverse of the parameters: command
    // "abrir", key "id" and kArgumentMissing give "argumento `id` inválido no comando `abrir`:
    // ausente".
    return fmt::format("argumento `{}` inválido no comando `{}`: {}", key, command, why);
}

Result<std::optional<std::string>> optional_text_argument(const Arguments& args, std::string_view command,
                                                          std::string_view key) {
    auto value = member(args, command, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return std::optional<std::string>();
    }
    // Optional covers absence only; a value of another type, such as a number, is still an error.
    if (!(*value)->is_string()) {
        return argument_failure(command, key, kExpectedText);
    }
    return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::string> text_argument(const Arguments& args, std::string_view command, std::string_view key) {
    auto value = member(args, command, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return required_absent(args, command, key, kExpectedText);
    }
    if (!(*value)->is_string()) {
        return argument_failure(command, key, kExpectedText);
    }
    return (*value)->get<std::string>();
}

Result<std::optional<bool>> optional_bool_argument(const Arguments& args, std::string_view command,
                                                   std::string_view key) {
    auto value = member(args, command, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return std::optional<bool>();
    }
    if (!(*value)->is_boolean()) {
        return argument_failure(command, key, kExpectedBoolean);
    }
    return std::optional<bool>((*value)->get<bool>());
}

Result<bool> bool_argument(const Arguments& args, std::string_view command, std::string_view key) {
    auto value = member(args, command, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return required_absent(args, command, key, kExpectedBoolean);
    }
    if (!(*value)->is_boolean()) {
        return argument_failure(command, key, kExpectedBoolean);
    }
    return (*value)->get<bool>();
}

Result<uint64_t> unsigned_argument(const Arguments& args, std::string_view command, std::string_view key) {
    auto value = member(args, command, key);
    if (!value) {
        return Error{value.error()};
    }
    if (*value == nullptr) {
        return required_absent(args, command, key, kExpectedUnsigned);
    }
    if (!is_unsigned(**value)) {
        return argument_failure(command, key, kExpectedUnsigned);
    }
    // Converted only after the sign check, since a negative number would otherwise wrap: -1 would
    // come out as 18446744073709551615.
    return (*value)->get<uint64_t>();
}

Result<std::string> required_text(const Invocation& call, std::string_view key) {
    return text_argument(call.args, call.command, key);
}

Result<std::optional<std::string>> optional_text(const Invocation& call, std::string_view key) {
    return optional_text_argument(call.args, call.command, key);
}

Result<bool> required_bool(const Invocation& call, std::string_view key) {
    return bool_argument(call.args, call.command, key);
}

Result<std::optional<bool>> optional_bool(const Invocation& call, std::string_view key) {
    return optional_bool_argument(call.args, call.command, key);
}

}  // namespace murmo::shell
