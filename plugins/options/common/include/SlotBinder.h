// The result slots a page binds to the phone line or to a device-control
// helper while it runs. Release() (the page stopping) and the destructor
// unbind every slot bound since the last release; no call into a released
// slot starts afterwards. A binder can be bound again after a release.
//
// Three ways in, after what the other side offers:
//  - Keep: a connection the line's connect... returned;
//  - Bind: a helper's connect.../disconnect... pair, for a helper the page
//    owns alone (the pair keeps one connection per result, so the release
//    would hit another client's slot on a shared helper);
//  - Gate: wraps a slot for a helper other pages bind to as well; the slot
//    stays in the helper but does nothing once released.
// A helper bound with Bind must outlive the binder's release.
#pragma once

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace options {

class CSlotBinder {
public:
    CSlotBinder() = default;
    CSlotBinder(const CSlotBinder&) = delete;
    CSlotBinder& operator=(const CSlotBinder&) = delete;
    ~CSlotBinder() { Release(); }

    void Keep(boost::signals2::connection connection) { m_connections.emplace_back(std::move(connection)); }

    template <class Helper, class Owner, class Slot, class Fn>
    void Bind(Helper& helper, void (Owner::*connect)(const Slot&), void (Owner::*disconnect)(), Fn&& fn)
    {
        (helper.*connect)(Slot(std::forward<Fn>(fn)));
        Helper* h = &helper;
        m_releases.emplace_back([h, disconnect] { (h->*disconnect)(); });
    }

    template <class Fn>
    auto Gate(Fn fn)
    {
        return [open = m_open, fn = std::move(fn)](auto&&... args) {
            if (open->load()) fn(std::forward<decltype(args)>(args)...);
        };
    }

    void Release()
    {
        m_open->store(false);
        m_open = std::make_shared<std::atomic<bool>>(true);
        m_connections.clear();
        for (auto it = m_releases.rbegin(); it != m_releases.rend(); ++it) (*it)();
        m_releases.clear();
    }

private:
    std::vector<boost::signals2::scoped_connection> m_connections;
    std::vector<std::function<void()>> m_releases;
    std::shared_ptr<std::atomic<bool>> m_open = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace options
