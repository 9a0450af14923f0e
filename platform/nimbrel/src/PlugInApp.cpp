#include "Nimbrel.h"

#include "Trace.h"

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>

IMPLEMENT_RUNTIME_CLASS(CPlugInApp, CWinApp)

namespace {
std::mutex g_sinkMutex;
std::function<void(const std::string&)>& Sink() {
  static auto* s = new std::function<void(const std::string&)>;
  return *s;
}
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

CPlugInApp::CPlugInApp(LPCTSTR appName) : CWinApp(appName), plugIns_(std::make_unique<CPlugInHost>()) {}
CPlugInApp::~CPlugInApp() = default;

CPlugInHost& CPlugInApp::PlugIns() { return *plugIns_; }

void CPlugInApp::SetTraceSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lk(g_sinkMutex);
  Sink() = std::move(sink);
}

void CPlugInApp::OutputLogString(const CString& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lk(g_sinkMutex);
    sink = Sink();
  }
  if (sink) sink(text);
  else TraceOutput(text);
}

int CPlugInApp::LoadPlugInDLLs() {
  const std::string folder = GetProgramFolder();
  if (folder.empty()) {
    OutputLogString("plug-ins: program folder unknown, none loaded\n");
    return 0;
  }
  return LoadPlugInDLLsFrom(folder + "/PlugIns");
}

int CPlugInApp::LoadPlugInDLLsFrom(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.empty() || n[0] == '.' || !EndsWith(n, ".so")) continue;
      names.push_back(n);
    }
    ::closedir(d);
  } else {
    OutputLogString("plug-ins: no folder " + folder + "\n");
    return 0;
  }
  std::sort(names.begin(), names.end());
  int loaded = 0;
  for (const auto& n : names) {
    LoadResult r;
    r.path = folder + "/" + n;
    struct stat st;
    if (::stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r.error = "not a regular file";
    } else if (void* h = ::dlopen(r.path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      handles_.push_back(h);
      r.loaded = true;
      ++loaded;
    } else {
      const char* e = ::dlerror();
      r.error = e ? e : "dlopen failed";
    }
    if (r.loaded) OutputLogString("plug-in loaded: " + r.path + "\n");
    else OutputLogString("plug-in skipped: " + r.path + ": " + r.error + "\n");
    loadResults_.push_back(std::move(r));
  }
  return loaded;
}

void CPlugInApp::InitialisePlugIns() { plugIns_->Bind(this); }

int CPlugInApp::ExitInstance() {
  plugIns_->UnbindAll();
  // Libraries stay loaded: their static maps are destroyed at process exit.
  return CWinApp::ExitInstance();
}
