#include "Resources.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace {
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
    if (it == tab.end() && module) it = tab.find({nullptr, t, id});
    return it == tab.end() ? nullptr : it->second.get();
}

std::vector<unsigned char> LoadResourceBytes(HRSRC res)
{
    if (!res) return {};
    if (!res->bytes.empty() || res->path.empty()) return res->bytes;
    std::ifstream in(res->path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    // A file's size read once; what is not a regular file is read to its end.
    const std::streamoff size = in.tellg();
    if (size < 0 || !in.seekg(0)) {
        std::ifstream again(res->path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(again), std::istreambuf_iterator<char>());
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool HasIcon(int id)
{
    return FindResource(nullptr, id, RT_ICON) || FindResource(nullptr, id, RT_PNG) ||
           FindResource(nullptr, id, RT_BITMAP);
}
