#include "Nimbrel.h"

#include "Trace.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <algorithm>
#include <mutex>
#include <thread>

IMPLEMENT_RUNTIME_CLASS(CPlugInApp, CWinApp)

namespace {
std::mutex g_sinkMutex;
std::function<void(const std::string&)>& Sink()
{
    static auto* s = new std::function<void(const std::string&)>;
    return *s;
}
bool EndsWith(const std::string& s, const std::string& suffix)
{
    return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
// The plug-in libraries of a folder, in name order; false when there is no folder.
bool PlugInFileNames(const std::string& folder, std::vector<std::string>& names)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.empty() || n[0] == '.' || !EndsWith(n, ".so")) continue;
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}
bool IsRegularFile(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

struct CPlugInApp::Preload {
    std::string folder;
    std::vector<void*> handles;  // written by the thread only, read after the join
    std::thread thread;
};

CPlugInApp::CPlugInApp(LPCTSTR appName) : CWinApp(appName), plugIns_(std::make_unique<CPlugInHost>()) {}
CPlugInApp::~CPlugInApp()
{
    if (!preload_) return;
    // Preloaded but never loaded (the program stopped before its plug-ins):
    // the libraries go again, their maps with them.
    if (preload_->thread.joinable()) preload_->thread.join();
    for (void* h : preload_->handles) ::dlclose(h);
}

void CPlugInApp::PreloadPlugInDLLsFrom(const std::string& folder)
{
    if (preload_) return;
    preload_ = std::make_unique<Preload>();
    preload_->folder = folder;
    Preload* p = preload_.get();
    preload_->thread = std::thread([p] {
        pthread_setname_np(pthread_self(), "kovra-plugins");
        std::vector<std::string> names;
        if (!PlugInFileNames(p->folder, names)) return;
        // The same files, order and flags as LoadPlugInDLLsFrom: a library's
        // static maps register in the same order. Failures are left for it to
        // report.
        for (const auto& n : names) {
            const std::string path = p->folder + "/" + n;
            if (!IsRegularFile(path)) continue;
            if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) p->handles.push_back(h);
        }
    });
}

CPlugInHost& CPlugInApp::PlugIns() { return *plugIns_; }

void CPlugInApp::SetTraceSink(std::function<void(const std::string&)> sink)
{
    std::lock_guard<std::mutex> lk(g_sinkMutex);
    Sink() = std::move(sink);
}

void CPlugInApp::OutputLogString(const CString& text)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lk(g_sinkMutex);
        sink = Sink();
    }
    if (sink)
        sink(text);
    else
        TraceOutput(text);
}

int CPlugInApp::LoadPlugInDLLs()
{
    const std::string folder = GetProgramFolder();
    if (folder.empty()) {
        OutputLogString("plug-ins: program folder unknown, none loaded\n");
        return 0;
    }
    return LoadPlugInDLLsFrom(folder + "/PlugIns");
}

int CPlugInApp::LoadPlugInDLLsFrom(const std::string& folder)
{
    // What the preload opened is opened again here (the loader counts the
    // references) and its own references are then given back: the libraries
    // this load keeps stay, any other is unloaded.
    std::vector<void*> preloaded;
    if (preload_) {
        if (preload_->thread.joinable()) preload_->thread.join();
        preloaded.swap(preload_->handles);
    }
    struct GiveBack {
        std::vector<void*>& handles;
        ~GiveBack()
        {
            for (void* h : handles) ::dlclose(h);
        }
    } giveBack{preloaded};
    std::vector<std::string> names;
    if (!PlugInFileNames(folder, names)) {
        OutputLogString("plug-ins: no folder " + folder + "\n");
        return 0;
    }
    int loaded = 0;
    for (const auto& n : names) {
        LoadResult r;
        r.path = folder + "/" + n;
        if (!IsRegularFile(r.path)) {
            r.error = "not a regular file";
        } else if (void* h = ::dlopen(r.path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            handles_.push_back(h);
            r.loaded = true;
            ++loaded;
        } else {
            const char* e = ::dlerror();
            r.error = e ? e : "dlopen failed";
        }
        if (r.loaded)
            OutputLogString("plug-in loaded: " + r.path + "\n");
        else
            OutputLogString("plug-in skipped: " + r.path + ": " + r.error + "\n");
        loadResults_.push_back(std::move(r));
    }
    return loaded;
}

void CPlugInApp::InitialisePlugIns() { plugIns_->Bind(this); }

int CPlugInApp::ExitInstance()
{
    plugIns_->UnbindAll();
    // Libraries stay loaded: their static maps are destroyed at process exit.
    return CWinApp::ExitInstance();
}
