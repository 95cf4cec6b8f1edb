#pragma once
// Repeated entries in the dictionaries of a PDF that cairo wrote. Cairo
// (1.16) names an image in a page's resources once for every time the page
// draws it: poppler, cutting the printed export page, gives cairo each
// picture with the identity of its stream, so cairo writes the picture once
// and names it again on each draw ("/XObject << /x9 9 0 R /x9 9 0 R >>"). A
// dictionary whose key repeats is malformed: qpdf refuses the file, and a
// reader may drop the page's pictures.
//
// drop_repeated_entries overwrites, in place, each entry that repeats an
// earlier entry of its dictionary (the same key with the same value) with
// spaces, so every offset of the cross-reference table stays true. It finds
// the objects through the file's last cross-reference table and changes only
// an object whose dictionary it reads whole; an entry whose key repeats with
// another value stays (which of the two a reader takes is not ours to
// decide), and a file without a cross-reference table (a cross-reference
// stream) is left as it is.

#include <cstddef>
#include <string>

namespace orvo::desktop::platform::pdf {

// Answers how many entries were dropped.
std::size_t drop_repeated_entries(std::string& pdf);

}  // namespace orvo::desktop::platform::pdf
