/*
 * Holds only inline constants, so each text has one definition however many sources include the
 * header. Errors are constexpr C strings; captions are std::string, the type that
 * ProgressBar::draw and pbar take by reference, so passing one builds no temporary.
 */
#pragma once
// The texts callers see, defined once for the core, the bindings and the C++ tests:
// error messages and the console progress captions (each 51 characters, padded).

#include <string>

namespace qeldo::messages {

inline constexpr const char* kDataEmpty = "`data` is empty.";
inline constexpr const char* kEpsEmpty = "`eps_space` is empty.";
inline constexpr const char* kBadRadius = "`eps_space` must not contain negative or NaN values.";
inline constexpr const char* kNotFinite = "`data` contains NaN or infinity.";
inline constexpr const char* kShape = "`data` must hold exactly `rows` * `cols` values.";
inline constexpr const char* kMismatch = "Query dimensionality mismatch";
inline constexpr const char* kNotFitted = "This QELDO instance is not fitted yet: call `fit` first.";
inline constexpr const char* kNot2D = "`X` must be a 2D array";
inline constexpr const char* kOtherCoreDistances = "`core_distances` belong to other data or another `min_pts`.";
inline constexpr const char* kCandidateShape = "`candidates` must hold one row of candidates for each point.";
inline constexpr const char* kCandidateRow = "`candidates` name a row the fitted data does not have.";
// Ends in a colon and a space because it is a prefix, to be followed by the reason.
inline constexpr const char* kBadState = "The saved state is not one this version can load: ";
// With 3 rows, 2 0 1 is a valid layout; 0 0 2 is not, since it repeats row 0 and leaves out row 1.
inline constexpr const char* kBadLayout = "`layout` must name every row once.";
inline constexpr const char* kNoTree = "This detector was fitted without a tree: search it through candidates.";
// Runs are half-open: `begin` 0, 5 with `end` 3, 9 covers positions 0 to 2 and 5 to 8, 7 points in
// all.
inline constexpr const char* kStoredRange = "`begin` and `end` must pair up into runs of stored positions.";

}  // namespace qeldo::messages

namespace qeldo::captions {

inline const std::string kSearch = "Building neighborhood graph:                       ";
// The longest caption, at 51 characters without padding, so it sets the width the others are
// filled to.
inline const std::string kSweep = "Identifying outliers for each value in `eps_space`:";
inline const std::string kPredict = "Estimating outlierness score for each point:       ";
inline const std::string kDistances = "Finding each point's core distance:                ";

}  // namespace qeldo::captions
