// The size of a photo: inside the box it is made for, never enlarged, and, unless
// told otherwise, small enough that the saver's tile dissolve stays short.
#pragma once

#include <cstdint>

#include "importer/options.h"

namespace qvoimport {

// Tiles in a photo of that size: each is drawn once in and once out.
uint64_t tiles(Size photo);

// Seconds the dissolve in (or out) of a photo of that size takes.
double dissolve_seconds(Size photo);

// The largest photo of the picture's aspect (each side rounded) that fits inside box,
// is no larger than the picture and, when max_seconds is above 0, dissolves within
// max_seconds. Never smaller than 1 x 1.
Size fit_photo(Size picture, Size box, double max_seconds);

// Throws PictureError, naming the picture's size and the limit, when a picture of that
// size has more than megapixels million pixels.
void check_pixels(Size picture, double megapixels);

}  // namespace qvoimport
