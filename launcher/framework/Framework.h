#pragma once
// The framework layer: the application, window, dialog and data-exchange
// classes the launcher is written against, over plain Win32.

#include "framework/DataExchange.h"
#include "framework/Dc.h"
#include "framework/Dialog.h"
#include "framework/String.h"
#include "framework/Thread.h"
#include "framework/Types.h"
#include "framework/WinApp.h"
#include "framework/Wnd.h"
