// The one seam between the library and the operating system, a header per
// concern and a pair of implementation files per OS (NAME_posix.cpp,
// NAME_win32.cpp); the build picks the OS's. Nothing outside platform/
// includes an OS header.
#pragma once

#include "platform/calls.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/module.h"
#include "platform/network.h"
#include "platform/resource_shortage.h"
#include "platform/text_conversion.h"
#include "platform/tls.h"
#include "platform/user_store.h"
