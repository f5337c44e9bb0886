#pragma once

#include "core/text_pool.h"
#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <string>
#include <utility>

namespace tarn {

// Stands for a sender or a receiver that is known only by its identifier: the receiver of an
// envelope addressed by identifier, and both ends of an envelope read from its wire string or
// built as a reply. The dispatcher finds the real receiver by that identifier.
//
// Its destructor is libtarn's, exported with its type to the transports in libraries of their
// own, so that the identifier goes back to the spare texts of libtarn's one pool; the
// constructor, which only moves the text in, is inline.
class TARN_EXPORT CEmptySender final : public ISender, public IReceiver {
public:
    // By reference to the caller's text, which is moved in once: a placeholder is made through
    // std::allocate_shared, which hands its arguments on by reference.
    explicit CEmptySender(std::u16string&& objectID) noexcept : objectID_(std::move(objectID)) {}
    ~CEmptySender() override;

    // It never changes once made, so one placeholder may address many envelopes.
    const std::u16string& ObjectID() const { return *objectID_; }

    std::u16string getObjectID() const override { return *objectID_; }
    // A placeholder takes nothing: envelopes reach real receivers only.
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}

private:
    pool::SpareText objectID_;
};

} // namespace tarn
