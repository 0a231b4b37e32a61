#include "hotkey/usage.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "config/data_files.h"
#include "config/paths.h"

namespace murmo {
namespace {

constexpr std::int64_t kSecondsPerDay = std::int64_t{24} * 60 * 60;
// 1970-01-01 was a Thursday: (day + 3) mod 7 is how far `day` lies past its Monday.
constexpr std::uint64_t kThursdayToMondayOffset = 3;
constexpr std::uint64_t kDaysPerWeek = 7;
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Walks the document without building it, so a key given twice is seen
// (a built object would silently keep the last one) and ignored members cost
// nothing however deep they nest.
class UsageReader : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<Usage> result() const {
        if (!finished_) {
            return std::nullopt;
        }
        if (root_ == Root::Object && week_ && words_) {
            return Usage{*week_, *words_};
        }
        if (root_ == Root::Array && array_items_ == 2) {
            return Usage{*week_, *words_};
        }
        return std::nullopt;
    }

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool /*value*/) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t value) override {
        // "-0" arrives here as 0 and is not negative.
        return scalar(value >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value))
                                 : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
        return scalar(std::nullopt);
    }
    bool string(string_t& /*value*/) override { return scalar(std::nullopt); }
    bool binary(binary_t& /*value*/) override { return false; }

    bool start_object(std::size_t /*elements*/) override { return open(Root::Object); }
    bool start_array(std::size_t /*elements*/) override { return open(Root::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ != 1) {
            return true;
        }
        if (name == "week") {
            pending_ = Member::Week;
            return !week_;
        }
        if (name == "words") {
            pending_ = Member::Words;
            return !words_;
        }
        pending_ = Member::Ignored;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return false;
    }

  private:
    enum class Root { None, Object, Array };
    enum class Member { Ignored, Week, Words };

    // A value that sits directly in the root container and must be one of our
    // two counters; anything deeper belongs to an ignored member.
    bool counter_expected() const {
        return depth_ == 1 && (root_ == Root::Array || pending_ != Member::Ignored);
    }

    bool open(Root kind) {
        if (depth_ == 0) {
            root_ = kind;
        } else if (counter_expected()) {
            return false;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ == 0) {
            finished_ = true;
        }
        return true;
    }

    bool scalar(std::optional<std::uint64_t> counter) {
        if (depth_ == 0) {
            return false;  // the document must be a container
        }
        if (!counter_expected()) {
            return true;
        }
        if (!counter) {
            return false;
        }
        if (root_ == Root::Array) {
            if (array_items_ == 0) {
                week_ = counter;
            } else if (array_items_ == 1) {
                words_ = counter;
            } else {
                return false;
            }
            ++array_items_;
            return true;
        }
        (pending_ == Member::Week ? week_ : words_) = counter;
        return true;
    }

    Root root_ = Root::None;
    Member pending_ = Member::Ignored;
    int depth_ = 0;
    int array_items_ = 0;
    bool finished_ = false;
    std::optional<std::uint64_t> week_;
    std::optional<std::uint64_t> words_;
};

}  // namespace

std::uint64_t day_number(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    if (seconds < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(seconds / kSecondsPerDay);
}

std::uint64_t week_of_day(std::uint64_t day) {
    return day - ((day + kThursdayToMondayOffset) % kDaysPerWeek);
}

std::uint64_t current_week() {
    return week_of_day(day_number(std::chrono::system_clock::now()));
}

std::optional<Usage> parse_usage(std::string_view text) {
    // The JSON reader would skip a byte-order mark; the document allows none.
    if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark) {
        return std::nullopt;
    }
    UsageReader reader;
    try {
        if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.result();
}

Usage load_usage() {
    const auto text = read_small_file(usage_path());
    if (!text) {
        return {};
    }
    return parse_usage(*text).value_or(Usage{});
}

std::uint64_t words_this_week() {
    const Usage stored = load_usage();
    return stored.week == current_week() ? stored.words : 0;
}

}  // namespace murmo
