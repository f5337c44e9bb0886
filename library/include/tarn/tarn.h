#pragma once

// Every public header of Tarn, for programs that would rather include one; the NATS manager's
// too where libtarn-nats is installed beside it. What each operation does when it fails (raises,
// returns False with LastError, or tells a notification) is listed in the README, under
// "Errors".

#include "tarn/address.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/interfaces.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/remote_call.h"
#include "tarn/servant.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"
#include "tarn/variant.h"
#include "tarn/vector.h"
#include "tarn/version.h"

#if __has_include("tarn/nats_manager.h")
#include "tarn/nats_manager.h"
#endif
