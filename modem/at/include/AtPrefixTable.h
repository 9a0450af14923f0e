#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Character trie of the registered line prefixes. Prefixes are stored unchanged;
// matching upper-cases the received letters a to z, so prefixes registered in upper
// case match case-insensitively. Safe to use from several threads; matching takes
// no lock.
class AtPrefixTable {
public:
    using Handler = std::function<void(const std::string&)>;

    // A handler with an identity: registering the same identity twice on one prefix
    // keeps one. An empty key never equals another.
    struct KeyedHandler {
        Handler handler;
        std::string key;
    };

    // The handlers of a prefix as they stood when the line was matched: an unchanging
    // list (registering makes a new one) that lives as long as the table, so
    // matching copies nothing.
    class HandlerList {
    public:
        HandlerList() = default;
        explicit HandlerList(std::shared_ptr<const std::vector<Handler>> list) : m_list(std::move(list)) {}
        std::size_t size() const { return m_list ? m_list->size() : 0; }
        bool empty() const { return size() == 0; }
        std::vector<Handler>::const_iterator begin() const { return m_list ? m_list->begin() : kNone.begin(); }
        std::vector<Handler>::const_iterator end() const { return m_list ? m_list->end() : kNone.end(); }

    private:
        static inline const std::vector<Handler> kNone{};
        std::shared_ptr<const std::vector<Handler>> m_list;
    };

    struct Match {
        bool found = false;  // a registered prefix begins the line
        int lineType = 0;    // its class (0 when none)
        bool flag = false;   // the flag given at registration
        std::string prefix;  // the longest registered prefix that begins the line
        HandlerList handlers;
    };

    AtPrefixTable();
    ~AtPrefixTable();

    // An empty prefix registers nothing. A later registration of the same prefix
    // overwrites class and flag; a handler is added unless an equal one is there.
    void add(std::string_view prefix, int lineType, bool flag, KeyedHandler handler = {});
    // The longest registered prefix that the line begins with, with a copy of its
    // handlers (called by the engine without any lock held).
    Match match(std::string_view line) const;

private:
    struct Node;
    mutable std::mutex m_mutex;
    std::unique_ptr<Node> m_root;
};
