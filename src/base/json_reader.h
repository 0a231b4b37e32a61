#pragma once
// The one way Murmo reads a JSON text from outside into a document: the
// text is checked first for what the JSON library would let pass or would
// pay dearly for, and the document is then built in a single pass whose
// cost follows the text's length, while an observer watches the containers
// and member names go by (to refuse a name given twice, say).
//
// The library's own reader with a callback is not used: at the end of every
// object it searches the enclosing container for a value to drop, which
// makes a long array of objects cost the square of its length.

#include <cstddef>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murmo {

// Far deeper than any answer or file Murmo reads: they nest a few levels at
// most.
inline constexpr std::size_t kMaxJsonNesting = 64;

// False when an array or object of `text` lies more than `max_levels` deep
// (the top-level value is the first level). Brackets inside strings do not
// count. The text need not be JSON: for one that is not, the answer still
// bounds what a reader builds before it finds the fault.
bool json_nesting_within(std::string_view text, std::size_t max_levels = kMaxJsonNesting);

// UTF-8 without a byte-order mark (the library skips one silently), without
// a NUL byte (it stops there as if the text ended) and nested no deeper than
// kMaxJsonNesting (it builds a value for every level).
bool fit_for_json_reader(std::string_view text);

// Sees the start and end of every array and object, and every member name
// (as a JSON string), with the number of containers open around it, as the
// library's parser callback would. Returning false refuses the whole text.
template <typename Json>
using JsonObserver = std::function<bool(int depth, typename Json::parse_event_t event, Json& parsed)>;

namespace detail {

template <typename Json>
class JsonDocumentBuilder final : public nlohmann::json_sax<Json> {
  public:
    using Event = typename Json::parse_event_t;
    using typename nlohmann::json_sax<Json>::number_integer_t;
    using typename nlohmann::json_sax<Json>::number_unsigned_t;
    using typename nlohmann::json_sax<Json>::number_float_t;
    using typename nlohmann::json_sax<Json>::string_t;
    using typename nlohmann::json_sax<Json>::binary_t;

    explicit JsonDocumentBuilder(const JsonObserver<Json>& observe) : observe_(observe) {}

    Json document;

    bool null() override { return add(Json(nullptr)); }
    bool boolean(bool value) override { return add(Json(value)); }
    bool number_integer(number_integer_t value) override { return add(Json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) override { return add(Json(value)); }
    // A copy, as the library makes: the reader keeps its buffer for the next
    // string, and the document gets no more room than the text needs.
    bool string(string_t& value) override { return add(Json(value)); }
    // Only the binary formats give these, never a JSON text.
    bool binary(binary_t& /*value*/) override { return false; }

    bool start_object(std::size_t /*elements*/) override {
        return open(Json::value_t::object, Event::object_start);
    }
    bool key(string_t& name) override {
        Json seen(name);
        if (!observe(Event::key, seen)) return false;
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() override { return close(Event::object_end); }
    bool start_array(std::size_t /*elements*/) override {
        return open(Json::value_t::array, Event::array_start);
    }
    bool end_array() override { return close(Event::array_end); }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return false;
    }

  private:
    bool observe(Event event, Json& parsed) {
        return !observe_ || observe_(static_cast<int>(open_.size()), event, parsed);
    }

    bool add(Json value) {
        (void)place(std::move(value));
        return true;
    }

    // Where the value went. Its place stays put while it is open: the
    // container around it takes nothing else until it is closed.
    Json* place(Json value) {
        if (open_.empty()) {
            document = std::move(value);
            return &document;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool open(typename Json::value_t type, Event event) {
        Json placeholder;
        if (!observe(event, placeholder)) return false;
        open_.push_back(place(Json(type)));
        return true;
    }

    bool close(Event event) {
        Json& done = *open_.back();
        open_.pop_back();
        return observe(event, done);
    }

    const JsonObserver<Json>& observe_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

}  // namespace detail

// Exactly one JSON value with nothing but white space around it, no
// comments, from a text fit for the reader; none otherwise, or when
// `observe` refused it.
template <typename Json>
std::optional<Json> read_json_document(std::string_view text, const JsonObserver<Json>& observe = {}) {
    if (!fit_for_json_reader(text)) return std::nullopt;
    detail::JsonDocumentBuilder<Json> builder(observe);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::move(builder.document);
}

}  // namespace murmo
