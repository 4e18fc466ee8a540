#pragma once
// The framework layer: the application, window, dialog and data-exchange
// classes the launcher is written against, over plain Win32, and the owners
// of the handles it opens (framework/Socket.h, which needs Windows Sockets
// before windows.h, is included on its own).

#include "framework/DataExchange.h"
#include "framework/Dc.h"
#include "framework/Dialog.h"
#include "framework/Gdi.h"
#include "framework/Handle.h"
#include "framework/String.h"
#include "framework/Thread.h"
#include "framework/Types.h"
#include "framework/WinApp.h"
#include "framework/Wnd.h"
