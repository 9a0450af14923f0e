#include "Nimbrel.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

IMPLEMENT_RUNTIME_CLASS(CPlugInMap, CCmdTarget)

namespace {
// Maps register from static constructors of many libraries: the registry is
// created on first use and never destroyed.
struct Registry {
    std::recursive_mutex m;
    std::vector<CPlugInMap*> maps;
    std::set<CPlugInHost*> hosts;
};
Registry& Reg()
{
    static Registry* r = new Registry;
    return *r;
}
}  // namespace

CPlugInMap::CPlugInMap() = default;

CPlugInMap::~CPlugInMap()
{
    RemoveObject(this);
    CPlugInHost::ForgetMap(this);
}

void CPlugInMap::AddObject(CPlugInMap* map)
{
    if (!map) return;
    std::lock_guard<std::recursive_mutex> lk(Reg().m);
    auto& v = Reg().maps;
    if (std::find(v.begin(), v.end(), map) == v.end()) v.push_back(map);
}

void CPlugInMap::RemoveObject(CPlugInMap* map)
{
    std::lock_guard<std::recursive_mutex> lk(Reg().m);
    auto& v = Reg().maps;
    v.erase(std::remove(v.begin(), v.end(), map), v.end());
}

std::vector<CPlugInMap*> CPlugInMap::GetRegisteredMaps()
{
    std::lock_guard<std::recursive_mutex> lk(Reg().m);
    return Reg().maps;
}

bool CPlugInMap::HostClassIs(const CCmdTarget* host, const char* name)
{
    if (!host || !name) return false;
    const CRuntimeClass* rc = host->GetRuntimeClass();
    return rc && rc->m_lpszClassName && std::strcmp(rc->m_lpszClassName, name) == 0;
}

// ---- host -------------------------------------------------------------------------------
CPlugInHost::~CPlugInHost()
{
    std::lock_guard<std::recursive_mutex> lk(Reg().m);
    Reg().hosts.erase(this);
}

void CPlugInHost::Bind(CCmdTarget* host)
{
    if (!host) return;
    {
        std::lock_guard<std::recursive_mutex> lk(Reg().m);
        Reg().hosts.insert(this);
    }
    for (CPlugInMap* m : CPlugInMap::GetRegisteredMaps()) {
        if (!m->IsPlugInFor(host)) continue;
        CPlugInMap* inst = m->GetInstance();
        if (!inst) continue;  // the map could not build its working instance
        if (std::find(bound_.begin(), bound_.end(), inst) != bound_.end()) continue;
        inst->SetPlugInFor(host);
        bound_.push_back(inst);
    }
}

LRESULT CPlugInHost::Dispatch(UINT message, WPARAM wParam, LPARAM lParam, const std::function<LRESULT()>& own,
                              bool* handled)
{
    bool any = false;
    auto phase = [&](CPlugInMap::Phase ph) {
        const std::vector<CPlugInMap*> maps = bound_;  // a handler may bind or unbind
        for (CPlugInMap* m : maps) {
            if (std::find(bound_.begin(), bound_.end(), m) == bound_.end()) continue;
            const CPlugInMap::Phase saved = m->phase_;
            m->phase_ = ph;
            LRESULT r = 0;
            if (m->DispatchMessageMap(message, wParam, lParam, &r)) any = true;
            m->phase_ = saved;
        }
    };
    phase(CPlugInMap::Phase::Pre);
    const LRESULT result = own ? own() : 0;
    phase(CPlugInMap::Phase::Post);
    if (handled) *handled = any;
    return result;
}

void CPlugInHost::UnbindByClassName(const std::vector<std::string>& names)
{
    bound_.erase(std::remove_if(bound_.begin(), bound_.end(),
                                [&](CPlugInMap* m) {
                                    const char* n = m->GetRuntimeClass()->m_lpszClassName;
                                    return std::find(names.begin(), names.end(), std::string(n)) != names.end();
                                }),
                 bound_.end());
}

void CPlugInHost::UnbindAll() { bound_.clear(); }

bool CPlugInHost::QueryCommandUI(UINT id, bool* enabled, bool* checked)
{
    const std::vector<CPlugInMap*> maps = bound_;
    for (CPlugInMap* m : maps) {
        if (m->QueryCommandState(id, enabled, checked)) return true;
    }
    return false;
}

bool CPlugInHost::HandlesCommand(UINT id) const
{
    for (CPlugInMap* m : bound_) {
        if (m->HandlesCommand(id)) return true;
    }
    return false;
}

void CPlugInHost::ForgetMap(CPlugInMap* map)
{
    std::lock_guard<std::recursive_mutex> lk(Reg().m);
    for (CPlugInHost* h : Reg().hosts) {
        h->bound_.erase(std::remove(h->bound_.begin(), h->bound_.end(), map), h->bound_.end());
    }
}
