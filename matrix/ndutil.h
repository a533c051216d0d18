// Generic helpers of the matrix module's classes, one include for their source files.
// Nothing here knows a matrix class; a class's own header holds what only its source
// files share.  One topic a header (each lists what it offers):
//   ndarrays.h    numpy's C API, initialised on first use (the module's one API
//                 table), checked access to arrays, the slots of fresh results,
//                 extents
//   nditer.h      the one owner of numpy iterators, the iterators the walks share,
//                 reduction axes
//   ndwalks.h     reading the arrays Python code can reach while a walk goes over
//                 them: snapshots (element code runs) or in place (allocation only),
//                 and the raw slot reads and strided views only those two use
//   ndmaps.h      elementwise maps: numpy.vectorize's map and in-place update pairs
//   ndelements.h  the core's scalar expressions held in the arrays: their list fields,
//                 values and text form
//   ndproducts.h  matrix products of object arrays
// All of them throw tv::PyErrSet with a Python error set on failure.
#ifndef TEVANOPY_NDUTIL_H
#define TEVANOPY_NDUTIL_H

#include "ndarrays.h"
#include "ndelements.h"
#include "nditer.h"
#include "ndmaps.h"
#include "ndproducts.h"
#include "ndwalks.h"

#endif
