#pragma once
// The receiving page that the call host serves at "/" (page.html, built into the program).

namespace scm::call {
const char* pageHtml();
}
