#pragma once
// First in, first out, over a vector that keeps its storage: a connection's reads,
// writes and body pieces come and go one or two at a time for as long as it lives,
// and an idle connection holds only the few slots it last used. Adding may move the
// items (unlike a deque's); taking one out lets go of what it holds at once.
#include <cstddef>
#include <utility>
#include <vector>

namespace hv {

template <typename T>
class FifoQueue {
public:
    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    void push_back(T item) {
        // Slots already taken out are reused once they are most of the storage.
        if (head_ > 16 && head_ * 2 > items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(item));
    }
    void pop_front() {
        items_[head_] = T();
        if (++head_ == items_.size()) clear();
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    typename std::vector<T>::iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    typename std::vector<T>::iterator end() { return items_.end(); }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

}  // namespace hv
