// The whole framework layer.
#pragma once

#include "fb/BrowserHost.h"
#include "fb/JSAPI.h"
#include "fb/JSAPIAuto.h"
#include "fb/JSObject.h"
#include "fb/PluginCore.h"
#include "fb/WorkerQueue.h"
#include "fb/exceptions.h"
#include "fb/log.h"
#include "fb/method_wrapper.h"
#include "fb/variant.h"
