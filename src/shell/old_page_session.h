#pragma once
// The session that earlier versions of the main page's authentication client
// kept in WebKit's local storage, in the clear.

#include <string>
#include <string_view>

namespace murmo::shell {

// Deletes the client's entries ("sb-<project>-auth-token" and its companions)
// from the local storage of the page origin `origin_id` (WebKit's name for
// it, "<scheme>_<host>_0") under the web data folder `data_folder`, and
// rewrites the database so that no copy of them stays in its free pages or
// its write-ahead log. Runs before WebKit opens the database; the page's
// other entries stay. Nothing happens without such a database.
void wipe_old_page_session(const std::string& data_folder, std::string_view origin_id);

}  // namespace murmo::shell
