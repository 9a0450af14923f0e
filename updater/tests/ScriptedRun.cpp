// The test build of QuvUpdate (quv_update_scripted): its presses come from
// the environment, for the tests that run the whole program.
//   KOVRA_UPDATER_AUTO=1      presses "Next step" whenever it is enabled, and OK
//                             in the close dialog
//   KOVRA_UPDATER_CANCEL_AT=N presses Cancel once N bytes of packages arrived
//   KOVRA_SCREENSHOT_DIR=D    saves the window offering the packages as D/updater.png
// The program that is shipped is built without this file and reads neither.
#include "QuvUpdateDlg.h"

#include <cstdlib>
#include <string>

QuvScriptedRun ScriptedRunFromEnvironment()
{
    QuvScriptedRun run;
    if (const char* v = std::getenv("KOVRA_UPDATER_AUTO"); v && *v && std::string(v) != "0") run.autoPress = true;
    if (const char* c = std::getenv("KOVRA_UPDATER_CANCEL_AT"); c && *c) run.cancelAt = std::atoll(c);
    if (const char* d = std::getenv("KOVRA_SCREENSHOT_DIR"); d && *d) run.screenshotDir = d;
    return run;
}
