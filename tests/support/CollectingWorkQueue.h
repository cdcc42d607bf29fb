// The pool of a timing wheel driven by hand (header-only, for the programs
// that link the wheel): work items wait until the test runs them.
#pragma once

#include "Common/work_item_queue.h"

#include <cstddef>
#include <utility>
#include <vector>

class CollectingWorkQueue final : public CWorkItemQueue {
public:
    bool QueueWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) override {
        mItems.emplace_back(routine, context);
        return true;
    }
    // Runs the items queued so far (not those they queue); their number.
    std::size_t RunAll() {
        const auto items = std::move(mItems);
        mItems.clear();
        for (const auto& [routine, context] : items) {
            routine(0, 0, static_cast<OVERLAPPED*>(context));
        }
        return items.size();
    }

private:
    std::vector<std::pair<LPOVERLAPPED_COMPLETION_ROUTINE, void*>> mItems;
};
