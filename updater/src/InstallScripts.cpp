#include "InstallScripts.h"

namespace quv {

std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

std::string DelupScript(const std::string& oldPath, const std::string& newPath, const std::string& scriptPath,
                        pid_t pid, int waitSeconds)
{
    std::string s;
    s += "#!/bin/sh\n";
    s += "# Puts the new updater in place once the running one has ended.\n";
    s += "old=" + ShellQuote(oldPath) + "\n";
    s += "new=" + ShellQuote(newPath) + "\n";
    s += "self=" + ShellQuote(scriptPath) + "\n";
    s += "pid=" + std::to_string(pid) + "\n";
    s += "n=0\n";
    s += "while kill -0 \"$pid\" 2>/dev/null && [ \"$n\" -lt " + std::to_string(waitSeconds) + " ]; do\n";
    s += "  sleep 1\n";
    s += "  n=$((n + 1))\n";
    s += "done\n";
    s += "if [ -f \"$new\" ]; then\n";
    s += "  if cp \"$new\" \"$old.new\" && chmod 755 \"$old.new\" && mv -f \"$old.new\" \"$old\"; then\n";
    s += "    rm -f \"$new\"\n";
    s += "  else\n";
    s += "    rm -f \"$old.new\"\n";
    s += "  fi\n";
    s += "fi\n";
    s += "rm -f \"$self\"\n";
    return s;
}

}  // namespace quv
