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
// earlier entry of its dictionary with spaces, so every offset of the
// cross-reference table stays true. A repeat is the same key (the name as a
// reader reads it) with the same value written the same way: the same
// tokens byte for byte, whatever whitespace or comments lie between them,
// so "(a b)" never repeats "(a  b)". Where a key is given another value
// anywhere in its dictionary, all its entries stay (which one a reader
// takes is not ours to decide, nor to change). It finds the objects through
// the file's last cross-reference table and changes only an object whose
// dictionary it reads whole; a file without a cross-reference table (a
// cross-reference stream) is left as it is. Linear in the file: the keys of
// a dictionary are looked up in a hash table.

#include <cstddef>
#include <string>

namespace orvo::desktop::platform::pdf {

// Answers how many entries were dropped.
std::size_t drop_repeated_entries(std::string& pdf);

}  // namespace orvo::desktop::platform::pdf
