// The kernel part of the platform: every component header.
#pragma once

#include <win/types.h>
#include <win/kernel/core.h>
#include <win/kernel/file.h>
#include <win/kernel/locale.h>
#include <win/kernel/mapping.h>
#include <win/kernel/memory.h>
#include <win/kernel/module.h>
#include <win/kernel/process.h>
#include <win/kernel/profile.h>
#include <win/kernel/sync.h>
#include <win/kernel/text.h>
#include <win/kernel/thread.h>
#include <win/kernel/time.h>
