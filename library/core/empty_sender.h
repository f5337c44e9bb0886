#pragma once

#include "core/text_pool.h"
#include "tarn/interfaces.h"

#include <string>
#include <utility>

namespace tarn {

// Stands for a sender or a receiver that is known only by its identifier: the receiver of an
// envelope addressed by identifier, and both ends of an envelope read from its wire string or
// built as a reply. The dispatcher finds the real receiver by that identifier.
class CEmptySender final : public ISender, public IReceiver {
public:
    CEmptySender() = default;
    // By reference to the caller's text, which is moved in once: a placeholder is made through
    // std::allocate_shared, which hands its arguments on by reference.
    explicit CEmptySender(std::u16string&& objectID) : objectID_(std::move(objectID)) {}
    ~CEmptySender() override { pool::SpareTexts::giveBack(std::move(objectID_)); }

    // It never changes once made, so one placeholder may address many envelopes.
    const std::u16string& ObjectID() const { return objectID_; }

    std::u16string getObjectID() const override { return objectID_; }
    // A placeholder takes nothing: envelopes reach real receivers only.
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}

private:
    std::u16string objectID_;
};

} // namespace tarn
