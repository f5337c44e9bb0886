#include "qt_remote_call.h"

namespace tarn {

QtRemoteCall::QtRemoteCall(CDynamicStub& stub, const std::u16string& method,
                           const std::vector<Variant>& arguments, QObject* parent)
    : QObject(parent),
      call_(stub.CallRemoteFunctionAsync(method, arguments, [this](const CallResult& result) {
          // The handler runs only while the call is pending, and this object cancels it when it
          // goes, so `this` is alive here.
          result_ = result;
          emit finished();
      })) {}

QtRemoteCall::~QtRemoteCall() {
    call_.Cancel();
}

} // namespace tarn
