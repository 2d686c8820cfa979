/*
 * Holds the PEM text of the two bundle verification keys, which Settings copies as its defaults.
 * The header must stay included: its extern declarations give these const variables external
 * linkage, which namespace-scope constants otherwise lack.
 */
#include "autoupdate/autoupdate.h"

namespace autoupdate {

// Public halves of the keys that sign release bundles (RSA 2048, PKIX).
const std::string_view kNightlyBundleKey = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA9Khvutoa8b6u+Tk0nC4g
pvaRIUE+IjPYhxX1mcDErQy/NUiLqzznRBxZ/ke4qUuBDea7q79WOjdt0kHwWXh9
SZX/wdmyvuhF3vqbsFEtoXBOosCKd070YSbk8WzUI2FhP3KLi4YzhLe4jGC4ZQIu
AUSXCN06pE+fes21ooCr9YCVZHh6spyizWzESrSEWsj8nqp87j1oTX8jdrN9sTHR
iONILMHKL2Uesp+427UWfRFIdPG382qZzxrq4KF7d7Iim/XTzgUvFEr1/PS5HgUg
IZ7XS6+ODY7SlTSesE0FAvBn3xSVVi4XbiX9QXvQksy9HiR4ppzYrAx9+dkwEayW
4wIDAQAB
-----END PUBLIC KEY-----)";

// The raw string opens right before the BEGIN line, so the text has no leading newline; its inner
// line breaks are part of the PEM.
const std::string_view kReleaseBundleKey = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA15wnvtqDbRXKRoaqrkbl
zl7Am2QCJ2vL1BnNGsHGR4IpGqs8T0MQahJNH9jDwloboIjEOEh/GM0gHiGXKHv4
6SL9Sduzt8WBf8AMYaL8WcZgkDdjLXwdd0FHbkCDI1ySrXCiqdVDTw8zS7IGwhRe
fyATwszI6QrL0L8ZLUE3HvLkzMPc7YS/G3o5qENfUn2uS1uwheNLZbi3ebGjsrsM
aSXxWKfmg/gMFGS7OxiIxo0PSEVOs3H2LNPGLnXPEzna2VsM+St+cQd4PJUe8Rw0
8Z1qN44jLz7Mn/3CsY1OSRbrA8YVdgWDJtgLyS4d4CfSptNjkpR68zgJ0M9+DaiY
hQIDAQAB
-----END PUBLIC KEY-----)";

}  // namespace autoupdate
