// A table keyed by address that forgets: it holds at most `capacity` entries, a new key pushing
// out the one touched least recently, and prune drops the entries left untouched since a
// cutoff. Scanners and peers choose the keys, so every per-address table they fill is one.
//
// Not thread-safe: the owner guards it with its own mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "util/clock.hpp"

namespace vg {

template <class V>
class RecentTable {
public:
    explicit RecentTable(size_t capacity) : cap_(std::max<size_t>(capacity, 1)) {}

    // The entry for key (a fresh V when absent), now the most recently touched.
    V& touch(const std::string& key, TimePoint now) {
        if (auto it = index_.find(key); it != index_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            it->second->touched = now;
            return it->second->value;
        }
        if (index_.size() >= cap_) {
            index_.erase(order_.back().key);
            order_.pop_back();
            ++evicted_;
        }
        order_.push_front(Node{key, now, V{}});
        index_.emplace(key, order_.begin());
        return order_.front().value;
    }

    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->value;
    }

    // Drops every entry for which pred(value, lastTouched) holds; pred may change the value.
    template <class Pred>
    size_t eraseIf(Pred pred) {
        size_t n = 0;
        for (auto it = order_.begin(); it != order_.end();) {
            if (pred(it->value, it->touched)) {
                index_.erase(it->key);
                it = order_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }
    size_t pruneOlderThan(TimePoint cutoff) {
        return eraseIf([&](const V&, TimePoint touched) { return touched < cutoff; });
    }

    size_t size() const { return index_.size(); }
    size_t capacity() const { return cap_; }
    // Entries pushed out by a new key since construction.
    uint64_t evicted() const { return evicted_; }

private:
    struct Node {
        std::string key;
        TimePoint touched;
        V value;
    };
    size_t cap_;
    std::list<Node> order_;  // most recently touched first
    std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
    uint64_t evicted_ = 0;
};

}  // namespace vg
