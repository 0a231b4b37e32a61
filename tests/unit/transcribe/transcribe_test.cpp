#include "transcribe/transcribe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "base/json_reader.h"
#include "fake_backend/fake_backend.h"
#include "logging/logging.h"
#include "test_build/http_limits.h"
#include "transcribe/shared_http.h"
#include "unit/scoped_env.h"

namespace murmo {
namespace {

using nlohmann::json;
using testing::FakeBackend;

constexpr const char* kJwt = "jwt-header.jwt-payload.jwt-signature";
constexpr const char* kAnonKey = "anon-key-123";
constexpr auto kShortTimeout = std::chrono::milliseconds(1000);
// Long enough that only the shortened time-out can end the wait.
constexpr int kLongerThanTimeoutMs = 4000;

constexpr std::string_view kInvalidJson = "Resposta inválida do servidor: error decoding response body";
constexpr std::string_view kBodyError = "Resposta inválida do servidor: request or response body error";
constexpr std::string_view kTimeoutText = "Tempo limite excedido — verifique a conexão";

std::vector<uint8_t> half_second_wav() {
    std::vector<float> samples(8000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 64) / 64.0f - 0.5f;
    return encode_wav(samples);
}

std::string sha256_hex(const std::vector<uint8_t>& bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    std::string hex;
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One fake backend per test, and the log in a file of the test's own.
class TranscribeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::init_logging_with({"info", logging::ColourChoice::Never, folder_.path / "log"});
        backend_.configure({{"jwt", kJwt}, {"anon_key", kAnonKey}});
    }
    void TearDown() override {
        logging::init_logging_with({"off", logging::ColourChoice::Never, std::nullopt});
        set_shared_http_total_timeout(kHttpTotalTimeout);
    }

    Endpoint endpoint() const { return {backend_.url("/functions/v1/transcribe"), kAnonKey, kJwt}; }
    Result<TranscriptionResult> transcribe() { return transcribe_blocking(endpoint(), half_second_wav()); }
    // The error text of a transcription answered by `answer`.
    std::string error_for(const json& answer) {
        backend_.configure({{"transcribe", answer}});
        Result<TranscriptionResult> result = transcribe();
        return result.ok() ? "(success)" : result.error();
    }
    std::string log() const {
        logging::flush_log();
        return read_text(folder_.path / "log");
    }

    testing::TempDir folder_;
    FakeBackend backend_;
};

TEST_F(TranscribeTest, GoodAnswerWithAnExtraKeyIsReadAndLogged) {
    const std::string raw_text = std::string(59, 'a') + "é e mais";
    Result<TranscriptionResult> result = [&] {
        backend_.configure({{"transcribe",
                             {{"json",
                               {{"raw_text", raw_text},
                                {"final_text", "Texto final."},
                                {"duration_ms", 1234},
                                {"whisper_only", true},
                                {"model", "large"}}}}}});
        return transcribe();
    }();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->raw_text, raw_text);
    EXPECT_EQ(result->final_text, "Texto final.");
    EXPECT_EQ(result->duration_ms, 1234U);
    EXPECT_TRUE(result->whisper_only);

    const std::string lines = log();
    EXPECT_NE(lines.find("Enviando áudio para Edge Function..."), std::string::npos) << lines;
    EXPECT_NE(lines.find("Transcrição concluída em 1234ms: " + std::string(59, 'a') + "\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find(kJwt), std::string::npos);
    EXPECT_EQ(lines.find(kAnonKey), std::string::npos);
}

TEST_F(TranscribeTest, EachAnswerGivesItsText) {
    const json good = {{"raw_text", "r"}, {"final_text", "f"}, {"duration_ms", 5}, {"whisper_only", false}};
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"json", {"r", "f", 5, false}}}, "(success)"},
        {{{"json", {{"raw_text", "r"}, {"final_text", "f"}, {"duration_ms", -5}, {"whisper_only", false}}}},
         std::string(kInvalidJson)},
        {{{"json", {{"raw_text", "r"}, {"final_text", "f"}, {"duration_ms", 5.5}, {"whisper_only", false}}}},
         std::string(kInvalidJson)},
        {{{"json", {{"raw_text", "r"}, {"final_text", "f"}, {"duration_ms", 5}, {"whisper_only", 1}}}},
         std::string(kInvalidJson)},
        {{{"json", {{"raw_text", "r"}, {"final_text", "f"}, {"duration_ms", 5}}}}, std::string(kInvalidJson)},
        {{{"raw_body", ""}}, std::string(kInvalidJson)},
        {{{"json", {{"error", "Token expirado"}}}}, std::string(kInvalidJson)},
        {{{"raw_body", good.dump() + " !"}}, std::string(kInvalidJson)},
        {{{"raw_body",
           R"({"raw_text":"r","raw_text":"r","final_text":"f","duration_ms":5,"whisper_only":false})"}},
         std::string(kInvalidJson)},
        // A 2xx status other than 200 is a success too; the content type is not looked at.
        {{{"status", 201}, {"json", good}, {"content_type", "text/html"}}, "(success)"},
        {{{"status", 401}, {"json", {{"error", "JWT expirado ou inválido"}, {"code", 401}}}},
         "JWT expirado ou inválido"},
        {{{"status", 403}, {"json", {"Sem créditos"}}}, "Sem créditos"},
        {{{"status", 401}, {"raw_body", ""}}, "Servidor retornou 401 Unauthorized"},
        {{{"status", 500},
          {"raw_body", "<html><body><h1>Erro</h1></body></html>"},
          {"content_type", "text/html"}},
         "Servidor retornou 500 Internal Server Error"},
        {{{"status", 599}, {"json", {{"message", "x"}}}}, "Servidor retornou 599 <unknown status code>"},
        {{{"status", 400}, {"json", {{"error", 400}}}}, "Servidor retornou 400 Bad Request"},
        {{{"status", 400}, {"json", {{"error", nullptr}}}}, "Servidor retornou 400 Bad Request"},
        {{{"status", 404}, {"json", good}}, "Servidor retornou 404 Not Found"},
        // The error text in other charsets: UTF-16LE with its mark, Latin-1 by the header.
        {{{"status", 422},
          {"raw_body_base64", "//57ACIAZQByAHIAbwByACIAOgAiAMEAdQBkAGkAbwAgAGMAdQByAHQAbwAiAH0A"}},
         "Áudio curto"},
        {{{"status", 500},
          {"raw_body_base64", "eyJlcnJvciI6Im7jbyJ9"},
          {"content_type", "application/json; charset=ISO-8859-1"}},
         "não"},
        // Cut off in the middle of the body.
        {{{"json", good}, {"drop", "mid_body"}}, std::string(kBodyError)},
        {{{"status", 401}, {"json", {{"error", "Token expirado"}}}, {"drop", "mid_body"}},
         "Servidor retornou 401 Unauthorized"},
        // No real answer is this large: reading stops at the limit.
        {{{"json",
           {{"raw_text", std::string(kHttpMaxBodyBytes, 'a')},
            {"final_text", "f"},
            {"duration_ms", 5},
            {"whisper_only", false}}}},
         std::string(kInvalidJson)},
        {{{"json",
           {{"raw_text", std::string(kHttpMaxBodyBytes - 1000, 'a')},
            {"final_text", "f"},
            {"duration_ms", 5},
            {"whisper_only", false}}}},
         "(success)"},
        {{{"status", 500}, {"json", {{"error", std::string(kHttpMaxBodyBytes, 'e')}}}},
         "Servidor retornou 500 Internal Server Error"},
        // Nesting that no answer has is undecodable, however little it weighs.
        {{{"raw_body", std::string(kHttpMaxBodyBytes - 1, '[')}}, std::string(kInvalidJson)},
        {{{"raw_body", R"({"raw_text":"r","final_text":"f","duration_ms":5,"whisper_only":false,"x":)" +
                           std::string(kMaxJsonNesting, '[') + std::string(kMaxJsonNesting, ']') + "}"}},
         std::string(kInvalidJson)},
        {{{"raw_body", R"({"raw_text":"r","final_text":"f","duration_ms":5,"whisper_only":false,"x":)" +
                           std::string(kMaxJsonNesting - 1, '[') + std::string(kMaxJsonNesting - 1, ']') +
                           "}"}},
         "(success)"},
        {{{"status", 401},
          {"raw_body", R"({"error":"Token expirado","x":)" + std::string(kHttpMaxBodyBytes / 2, '[')}},
         "Servidor retornou 401 Unauthorized"},
        // The server hangs up before any answer.
        {{{"drop", "before_head"}}, "Erro de rede: error sending request for url (" + endpoint().url + ")"},
    };
    for (const auto& [answer, text] : cases) {
        EXPECT_EQ(error_for(answer), text) << answer.dump();
    }
}

TEST_F(TranscribeTest, TheRequestOnTheWire) {
    const std::vector<uint8_t> wav = half_second_wav();
    ASSERT_TRUE(transcribe_blocking(endpoint(), wav).ok());

    const json requests = backend_.requests();
    ASSERT_EQ(requests.size(), 1U);
    const json& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/functions/v1/transcribe");

    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    for (const json& header : request["headers"]) {
        std::string name = header[0].get<std::string>();
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
        values[name] = header[1].get<std::string>();
    }
    const auto position = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(position("authorization"), position("apikey"));
    EXPECT_EQ(values["authorization"], std::string("Bearer ") + kJwt);
    EXPECT_EQ(values["apikey"], kAnonKey);
    EXPECT_EQ(values["accept"], "*/*");
    EXPECT_TRUE(values["content-type"].starts_with("multipart/form-data; boundary="))
        << values["content-type"];
    EXPECT_EQ(values.count("expect"), 0U);
    EXPECT_EQ(values.count("user-agent"), 0U);

    ASSERT_EQ(request["parts"].size(), 1U);
    const json& part = request["parts"][0];
    EXPECT_EQ(part["name"], "audio");
    EXPECT_EQ(part["filename"], "recording.wav");
    EXPECT_EQ(part["content_type"], "audio/wav");
    EXPECT_EQ(part["size"], wav.size());
    EXPECT_EQ(part["sha256"], sha256_hex(wav));
    EXPECT_EQ(part["duration_ms"], 500);
}

TEST_F(TranscribeTest, RefusedTokensNeverLeaveTheProgram) {
    const std::vector<Endpoint> refused = {
        {endpoint().url, kAnonKey, "valid-part\r\nX-Injected: 1"},
        {endpoint().url, kAnonKey, "only\nline-feed"},
        {endpoint().url, kAnonKey, std::string("nul\0byte", 8)},
        {endpoint().url, "key\x01", kJwt},
        {endpoint().url, "key\x7F", kJwt},
    };
    for (const Endpoint& bad : refused) {
        Result<TranscriptionResult> result = transcribe_blocking(bad, half_second_wav());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Erro de rede: builder error");
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_EQ(backend_.stats()["connections"], 0);
    EXPECT_EQ(log().find("valid-part"), std::string::npos);

    // Tabs and non-ASCII bytes are not control bytes: such a token is sent.
    Result<TranscriptionResult> accepted =
        transcribe_blocking({endpoint().url, kAnonKey, "tab\there-é"}, half_second_wav());
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error(), "Invalid JWT");
    EXPECT_EQ(backend_.requests().size(), 1U);
}

TEST_F(TranscribeTest, UrlsTheClientCannotUse) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ftp://127.0.0.1/functions/v1/transcribe",
         "Erro de rede: builder error for url (ftp://127.0.0.1/functions/v1/transcribe)"},
        {"not a url", "Erro de rede: builder error"},
        {"", "Erro de rede: builder error"},
    };
    for (const auto& [url, text] : cases) {
        Result<TranscriptionResult> result = transcribe_blocking({url, kAnonKey, kJwt}, half_second_wav());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text) << url;
    }
}

TEST_F(TranscribeTest, NoServerListening) {
    // A port that was free a moment ago: the connection is refused.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/functions/v1/transcribe";

    Result<TranscriptionResult> result = transcribe_blocking({url, kAnonKey, kJwt}, half_second_wav());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Sem conexão com o servidor");
}

TEST_F(TranscribeTest, TheTimeOutCoversWaitingAndReading) {
    set_shared_http_total_timeout(kShortTimeout);
    EXPECT_EQ(error_for({{"delay_ms", kLongerThanTimeoutMs}}), kTimeoutText);
    EXPECT_EQ(error_for({{"json", {{"raw_text", std::string(100, 'x')}}},
                         {"stall_after_bytes", 20},
                         {"stall_ms", kLongerThanTimeoutMs}}),
              kBodyError);
    // An error answer whose body stalls is told by its status alone.
    EXPECT_EQ(error_for({{"status", 500},
                         {"json", {{"error", "x"}}},
                         {"stall_after_bytes", 3},
                         {"stall_ms", kLongerThanTimeoutMs}}),
              "Servidor retornou 500 Internal Server Error");
}

TEST_F(TranscribeTest, RequestsInARowShareOneConnection) {
    // A warm-up first, as at a chord press, then two transcriptions.
    const HttpOutcome warm_up = send_request(
        shared_http(), {"OPTIONS", backend_.url("/functions/v1/transcribe"), {{"apikey", kAnonKey}}, {}, {}});
    ASSERT_TRUE(warm_up.answer);
    EXPECT_EQ(warm_up.answer->status, 204);
    ASSERT_TRUE(transcribe().ok());
    ASSERT_TRUE(transcribe().ok());
    EXPECT_EQ(backend_.stats()["requests"], 3);
    EXPECT_EQ(backend_.stats()["connections"], 1);
}

TEST_F(TranscribeTest, TwoDictationsAtOnce) {
    backend_.configure({{"transcribe", {{"delay_ms", 300}, {"json", {"r", "f", 1, false}}}}});
    Result<TranscriptionResult> first = make_error("not run");
    Result<TranscriptionResult> second = make_error("not run");
    std::thread other([&] { first = transcribe(); });
    second = transcribe();
    other.join();
    EXPECT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(backend_.stats()["requests"], 2);
}

}  // namespace
}  // namespace murmo
