// The C++ support layer of the package's extension modules (one include).
#ifndef TEVANOPY_TV_H
#define TEVANOPY_TV_H

#include "tv/calls.h"
#include "tv/errors.h"
#include "tv/guard.h"
#include "tv/heaptype.h"
#include "tv/members.h"
#include "tv/module.h"
#include "tv/nesting.h"
#include "tv/owned.h"
#include "tv/ref.h"
#include "tv/versions.h"

#endif
