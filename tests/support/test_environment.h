// The surroundings every test program starts from (tests/support/test_main.cpp):
// a test sees only the settings it makes itself, never the machine's or the
// user's registry, locale, home folder or TLS settings.
//
// Before the first test the process gets a private, empty folder of its own,
// removed at its end, and
// - VELK_REGISTRY_DIR names its registry/ (an empty machine and user store),
// - XDG_CONFIG_HOME and HOME name its config/ and home/ (the per-user
//   registry of a user without VELK_REGISTRY_DIR, ~/.config, ~/.velkupload),
// - LC_ALL is C.UTF-8 and LANG, LANGUAGE, LC_CTYPE, LC_MESSAGES, VELK_ACP,
//   VELK_OEMCP, VELK_UI_LANGUAGE and VELK_TLS_CA_FILE are unset: messages
//   of the peers it starts come out in English and the code pages are 1252
//   and 437, whatever the caller's locale.
// A test that points VELK_REGISTRY_DIR (or XDG_CONFIG_HOME, HOME) at a folder
// of its own and unsets it afterwards falls back to the private folder, not to
// the machine's: an unset variable is set again before and after every test.
// Programs the tests start inherit all this, and VELK_TEST_SURROUNDINGS (the
// folder): a test program started by a test (to run one of its tests in a
// child process) leaves the surroundings it was given as they are.
#pragma once

#include <string>

namespace velk::test {

// Makes the private folder and sets the variables (once per process).
void IsolateTestProcess();

// The private folder ("" before IsolateTestProcess).
const std::string& PrivateTestFolder();

// Sets again the variables above that are unset or empty.
void RestoreTestEnvironment();

}  // namespace velk::test
