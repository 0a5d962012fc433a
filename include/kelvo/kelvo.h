// libkelvo: total-variation regularised deconvolution of blurred, noisy pictures, with the
// image files, kernels, messages and status codes around it. Include this header alone; it
// includes all the others.
//
// Compiles as C (C99) and C++.
#ifndef KELVO_KELVO_H
#define KELVO_KELVO_H

#include "api.h"
#include "cliio.h"
#include "imageio.h"
#include "kernels.h"
#include "light.h"
#include "messages.h"
#include "metadata.h"
#include "status.h"
#include "version.h"
#include "vesk.h"

#endif
