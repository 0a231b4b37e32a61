// Answering page requests from a page-file table: the fallbacks, the types and
// the decompression, over a fixture table compressed here and over the table
// the build embedded.
#include "shell/pages.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murmo::shell {
namespace {

std::vector<uint8_t> brotli(std::string_view plain) {
    // size goes in as the capacity of the buffer and comes back as the number of bytes written, so
    // the resize below has to follow the compression.
    size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
    std::vector<uint8_t> packed(size);
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                                      packed.data()));
    packed.resize(size);
    return packed;
}

std::string text_of(const ServedPage& page) {
    return {page.bytes.begin(), page.bytes.end()};
}

// The length is given because the bytes contain zeros. Without it the string would end after the
// 8-byte signature and lose the rest of the header.
const std::string kPngBytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Keys as the page build lays them out, plus a folder with its own index.
class FixtureTable : public ::testing::Test {
  protected:
    void SetUp() override {
        add("/index.html", "<title>main</title>");
        add("/overlay.html", "<title>overlay</title>");
        add("/assets/index-D_-U-g91.js", "export const x = 1;");
        add("/assets/index-D1TAlG02.css", "body{margin:0}");
        add("/racket-3d.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
        add("/favicon.svg", "<svg/>");
        add("/icons.svg", "<svg><symbol id='x'/></svg>");
        add("/logo.svg", kPngBytes);  // an .svg is never sniffed
        add("/docs/index.html", "<title>docs</title>");
        add("/picture.bin", kPngBytes);
        add("/data.unknown", "plain");
        // Done in a second pass, after the last add. A growing vector may move its elements, so a
        // view into packed_ taken earlier could be left dangling.
        for (const auto& [key, packed] : packed_) files_.push_back(PageFile{key, packed});
    }

    void add(std::string key, std::string_view plain) { packed_.emplace_back(std::move(key), brotli(plain)); }

    std::vector<std::pair<std::string, std::vector<uint8_t>>> packed_;
    std::vector<PageFile> files_;
};

TEST_F(FixtureTable, RequestsResolveThroughTheFallbacks) {
    struct Case {
        std::string_view request;
        std::string_view key;
    };
    // The key itself is tried first, then the fallbacks in order. "/docs" misses "/docs" and
    // "/docs.html" and lands on "/docs/index.html". "/assets/" loses its slash, misses in the same
    // three ways and ends at the main document. "//overlay" ends there too, because a doubled
    // leading slash is not collapsed.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/overlay", "/overlay.html"},   // first fallback: ".html"
        {"/overlay/", "/overlay.html"},  // one trailing "/" dropped
        {"/overlay.html", "/overlay.html"},
        {"racket-3d.svg", "/racket-3d.svg"},  // the overlay's relative reference
        {"/favicon.svg", "/favicon.svg"},
        {"/icons.svg", "/icons.svg"},
        {"/docs", "/docs/index.html"},                                 // second fallback: "/index.html"
        {"/assets/index%2DD_-U-g91.js", "/assets/index-D_-U-g91.js"},  // percent escapes decoded
        {"/nao-existe.png", "/index.html"},                            // last fallback: the main document
        {"/assets/", "/index.html"},
        {"/%zz%", "/index.html"},  // a broken escape stays as it is
        {"//overlay", "/index.html"},
        {"/OVERLAY.html", "/index.html"},  // keys are case-sensitive
    };
    for (const Case& c : cases) {
        std::optional<ServedPage> page = serve_page(files_, c.request);
        ASSERT_TRUE(page) << c.request;
        // The page reports the table key that answered, not the request, which is how a fallback
        // can be told from a direct hit.
        EXPECT_EQ(page->key, c.key) << c.request;
    }
}

TEST_F(FixtureTable, ServedBytesAreTheDecompressedFile) {
    EXPECT_EQ(text_of(*serve_page(files_, "/overlay")), "<title>overlay</title>");
    EXPECT_EQ(text_of(*serve_page(files_, "/assets/index-D1TAlG02.css")), "body{margin:0}");
}

TEST_F(FixtureTable, ContentTypesFollowExtensionOrSignature) {
    struct Case {
        std::string_view request;
        std::string_view type;
    };
    // The type follows the key that was found and not the request: "/" and "/overlay" have no
    // extension, yet they are served as text/html.
    const Case cases[] = {
        {"/", "text/html"},
        {"/overlay", "text/html"},
        {"/assets/index-D_-U-g91.js", "text/javascript"},
        {"/assets/index-D1TAlG02.css", "text/css"},
        {"/racket-3d.svg", "image/svg+xml"},
        {"/logo.svg", "image/svg+xml"},  // PNG bytes, but never sniffed
        {"/picture.bin", "image/png"},   // sniffed where the extension says nothing
        {"/data.unknown", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        std::optional<ServedPage> page = serve_page(files_, c.request);
        ASSERT_TRUE(page) << c.request;
        EXPECT_EQ(page->content_type, c.type) << c.request;
    }
}

TEST(ServePage, NothingWhenEvenIndexIsMissing) {
    std::vector<uint8_t> packed = brotli("x");
    // Without "/index.html" the last fallback has nowhere to go, so an unknown path gives no page.
    // "/overlay" still resolves through its ".html" fallback.
    const PageFile only[] = {{"/overlay.html", packed}};
    EXPECT_FALSE(serve_page(only, "/elsewhere"));
    EXPECT_TRUE(serve_page(only, "/overlay"));
}

TEST(ServePage, CorruptOrTruncatedEntryIsNotServed) {
    std::vector<uint8_t> packed = brotli(std::string(5000, 'a') + "end");
    // Half of a valid stream: it starts correctly but never reaches its end. It must be refused as
    // a whole, not served as a shortened page.
    std::vector<uint8_t> truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
    std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(decompress_page(truncated));
    EXPECT_FALSE(decompress_page(garbage));
    // The key is found but its bytes do not decompress, and the result is nothing at all, so
    // callers must expect an empty answer even when the main document is in the table.
    const PageFile table[] = {{"/index.html", garbage}};
    EXPECT_FALSE(serve_page(table, "/"));
}

TEST(ServePage, LargeFileDecompressesWhole) {
    std::string plain;
    // Numbered lines differ from one another, so the comparison with the whole text below would
    // show a lost, repeated or misplaced piece as well as a short result.
    for (int i = 0; plain.size() < 400'000; ++i) plain += "linha " + std::to_string(i) + "\n";
    std::vector<uint8_t> packed = brotli(plain);
    std::optional<std::vector<uint8_t>> bytes = decompress_page(packed);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), plain);
}

// The table this build embedded from dist/: the real program's, without the
// test pages.
TEST(EmbeddedTable, ServesBothWindowPagesAndNoTestPage) {
    EXPECT_FALSE(embedded_test_variant());
    std::span<const PageFile> files = embedded_page_files();
    std::optional<ServedPage> main_page = serve_page(files, "/");
    ASSERT_TRUE(main_page);
    EXPECT_EQ(main_page->key, "/index.html");
    EXPECT_EQ(main_page->content_type, "text/html");
    std::optional<ServedPage> overlay = serve_page(files, "/overlay");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->key, "/overlay.html");
    // The test page is not in this table, so the request falls through to the main document.
    // Getting "/bridge-test.html" back as the key would mean that it had been embedded.
    EXPECT_EQ(serve_page(files, "/bridge-test.html")->key, "/index.html");
    // Decompresses the entries one by one, so a damaged file is caught here even if no request in
    // the tests asks for it. The leading slash is the form of key that the lookups above resolve
    // to.
    for (const PageFile& file : files) {
        EXPECT_TRUE(file.key.starts_with("/")) << file.key;
        EXPECT_TRUE(decompress_page(file.compressed)) << file.key;
    }
}

}  // namespace
}  // namespace murmo::shell
