/*
 * Maps command-line arguments to a command: none runs, several are an error, -s or /s stops the
 * service, -u or /u closes others, and anything else ends.
 */
#include "MonitorCommand.h"

namespace monitor {

MonitorCommand ParseMonitorCommand(const std::vector<std::string>& args)
{
    if (args.empty()) return MonitorCommand::Run;
    if (args.size() > 1) return MonitorCommand::ArgumentError;
    const std::string& a = args.front();
    if (a.empty() || (a[0] != '-' && a[0] != '/')) return MonitorCommand::End;
    std::string rest = a.substr(1);
    if (rest == "s" || rest == "S") return MonitorCommand::StopService;
    if (rest == "u" || rest == "U") return MonitorCommand::CloseOthers;
    return MonitorCommand::End;
}

}  // namespace monitor
