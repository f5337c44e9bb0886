#pragma once

// Every public header of Tarn, for programs that would rather include one.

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
