/*
 * Keeps a process-wide registry of resources keyed by module, type and id, each backed either by a
 * file path or by bytes held in memory. Registering again under the same key replaces the earlier
 * entry. Lookup falls back from a module to the null module, and loading returns the held bytes or
 * reads the file on demand. One mutex guards the table.
 */
#include "Resources.h"

#include "SmallFile.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace {
constexpr std::size_t kMaxResourceFileBytes = 32 * 1024 * 1024;
std::mutex g_m;
std::map<std::tuple<HINSTANCE, std::string, int>, std::unique_ptr<KResource>>& Table()
{
    static auto* t = new std::map<std::tuple<HINSTANCE, std::string, int>, std::unique_ptr<KResource>>;
    return *t;
}
}  // namespace

void RegisterResourceFile(HINSTANCE module, const char* type, int id, const std::string& path)
{
    auto r = std::make_unique<KResource>();
    r->module = module;
    r->type = type ? type : "";
    r->id = id;
    r->path = path;
    std::lock_guard<std::mutex> lk(g_m);
    Table()[{module, r->type, id}] = std::move(r);
}

void RegisterResourceData(HINSTANCE module, const char* type, int id, std::vector<unsigned char> bytes)
{
    auto r = std::make_unique<KResource>();
    r->module = module;
    r->type = type ? type : "";
    r->id = id;
    r->bytes = std::move(bytes);
    std::lock_guard<std::mutex> lk(g_m);
    Table()[{module, r->type, id}] = std::move(r);
}

HRSRC FindResource(HINSTANCE module, int id, const char* type)
{
    const std::string t = type ? type : "";
    std::lock_guard<std::mutex> lk(g_m);
    auto& tab = Table();
    auto it = tab.find({module, t, id});
    // A resource registered for the null module serves every module that has no entry of its own
    // under that type and id.
    if (it == tab.end() && module) it = tab.find({nullptr, t, id});
    return it == tab.end() ? nullptr : it->second.get();
}

std::vector<unsigned char> LoadResourceBytes(HRSRC res)
{
    if (!res) return {};
    // Bytes held in memory take precedence over a path, and an entry with neither yields an empty
    // vector.
    if (!res->bytes.empty() || res->path.empty()) return res->bytes;
    // Read whole at once, without blocking: only a regular file of a
    // picture's size.
    std::string data;
    // Any result other than Ok gives an empty vector, the same as an empty resource.
    if (kovra::sys::ReadSmallFile(res->path, kMaxResourceFileBytes, &data) != kovra::sys::FileRead::Ok) return {};
    return std::vector<unsigned char>(data.begin(), data.end());
}

bool HasIcon(int id)
{
    return FindResource(nullptr, id, RT_ICON) || FindResource(nullptr, id, RT_PNG) ||
           FindResource(nullptr, id, RT_BITMAP);
}
