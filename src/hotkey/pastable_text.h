#pragma once
// The text a dictation keeps and pastes: the transcription without the
// control characters that would act in the target instead of showing (a
// terminal's escape sequences, a NUL that ends the text early there).

#include <string>
#include <string_view>

namespace murmo {

// Tab and line feed stay. The other line breaks among the control characters
// (carriage return, a CR LF pair counting once, vertical tab, form feed and
// next line) become a line feed, so that no two words run together. Every
// other C0 and C1 control character and DEL is dropped. A byte sequence that
// is not UTF-8 becomes U+FFFD: its bytes between 0x80 and 0x9F are no C1
// characters.
std::string pastable_text(std::string_view text);

}  // namespace murmo
