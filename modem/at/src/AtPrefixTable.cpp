#include "AtPrefixTable.h"

#include "AtText.h"

#include <atomic>

// Matching takes no lock: the trie only grows, and what a reader may follow is
// published with release stores after it is complete. Nodes and handler lists are
// kept until the table goes (a reader may still hold an older list).
struct AtPrefixTable::Node {
    char ch = 0;
    std::atomic<bool> terminal{false};
    std::atomic<bool> flag{false};
    std::atomic<int> lineType{0};
    std::atomic<const std::vector<Handler>*> snapshot{nullptr};  // the handlers, for matching
    std::atomic<Node*> firstChild{nullptr};
    std::atomic<Node*> nextSibling{nullptr};
    // Touched under the table's lock only.
    std::vector<KeyedHandler> handlers;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::unique_ptr<const std::vector<Handler>>> lists;  // every list published

    Node* child(char c) const
    {
        for (Node* n = firstChild.load(std::memory_order_acquire); n;
             n = n->nextSibling.load(std::memory_order_acquire))
            if (n->ch == c) return n;
        return nullptr;
    }
};

AtPrefixTable::AtPrefixTable() : m_root(std::make_unique<Node>()) {}

AtPrefixTable::~AtPrefixTable() = default;

void AtPrefixTable::add(std::string_view prefix, int lineType, bool flag, KeyedHandler handler)
{
    if (prefix.empty()) return;
    std::lock_guard lock(m_mutex);
    Node* node = m_root.get();
    for (char c : prefix) {
        Node* next = node->child(c);
        if (!next) {
            auto created = std::make_unique<Node>();
            created->ch = c;
            created->nextSibling.store(node->firstChild.load(std::memory_order_relaxed), std::memory_order_relaxed);
            next = created.get();
            node->children.push_back(std::move(created));
            node->firstChild.store(next, std::memory_order_release);
        }
        node = next;
    }
    node->lineType.store(lineType, std::memory_order_relaxed);
    node->flag.store(flag, std::memory_order_relaxed);
    node->terminal.store(true, std::memory_order_release);
    if (!handler.handler) return;
    if (!handler.key.empty()) {
        for (const KeyedHandler& h : node->handlers)
            if (h.key == handler.key) return;
    }
    node->handlers.push_back(std::move(handler));
    auto list = std::make_unique<std::vector<Handler>>();
    for (const KeyedHandler& h : node->handlers) list->push_back(h.handler);
    node->snapshot.store(list.get(), std::memory_order_release);
    node->lists.push_back(std::move(list));
}

AtPrefixTable::Match AtPrefixTable::match(std::string_view line) const
{
    const Node* node = m_root.get();
    const Node* best = nullptr;
    std::size_t bestLength = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const Node* next = node->child(attext::upper(line[i]));
        if (!next) break;
        node = next;
        if (node->terminal.load(std::memory_order_acquire)) {
            best = node;
            bestLength = i + 1;
        }
    }
    Match m;
    if (!best) return m;
    m.found = true;
    m.lineType = best->lineType.load(std::memory_order_relaxed);
    m.flag = best->flag.load(std::memory_order_relaxed);
    m.prefix.assign(line.substr(0, bestLength));
    if (const std::vector<Handler>* list = best->snapshot.load(std::memory_order_acquire)) {
        // The list lives as long as the table: no count to keep.
        m.handlers = HandlerList(
            std::shared_ptr<const std::vector<Handler>>(std::shared_ptr<const std::vector<Handler>>(), list));
    }
    return m;
}
