// Counts the calls of each platform function and tells which one a script
// fails: the n-th call of one named function.
#pragma once

#include <cstring>

namespace calls {

class ScriptedFailures {
  public:
    // Fail the n-th call (counting from 1) of the function called name; name
    // must outlive this object.
    void Fail(const char* name, int n) {
        failName_ = name;
        failAt_ = n;
    }

    // Counts a call of the function called name; true if it is the one to fail.
    bool Next(const char* name) {
        Counter* counter = nullptr;
        for (int i = 0; i < counterCount_; ++i)
            if (std::strcmp(counters_[i].name, name) == 0)
                counter = &counters_[i];
        if (counter == nullptr && counterCount_ < kMaxCounters) {
            counter = &counters_[counterCount_++];
            counter->name = name;
            counter->calls = 0;
        }
        if (counter == nullptr)
            return false;
        ++counter->calls;
        return failName_ != nullptr && std::strcmp(failName_, name) == 0 &&
               failAt_ == counter->calls;
    }

  private:
    static constexpr int kMaxCounters = 32;
    struct Counter {
        const char* name;
        int calls;
    } counters_[kMaxCounters] = {};
    int counterCount_ = 0;
    const char* failName_ = nullptr;
    int failAt_ = 0;
};

} // namespace calls
