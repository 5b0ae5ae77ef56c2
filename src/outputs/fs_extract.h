// --extract DIR: the files of the filesystems a dump's data partitions hold (or of a
// filesystem image given alone), each under DIR/<label>/ with its path, written as a split is:
// every file unnamed until all are written, then placed as one; a folder made for them
// removed again on a failure; and the extract's own list of what it wrote (DIR/flashimg.sha256,
// in sha256sum's form, with the folders it holds), so that a later extract into DIR replaces or
// removes only those files, as long as they are as it wrote them. Every other file in DIR is
// the user's and stays; an extract that needs its name fails before it writes anything.
#pragma once

#include "outputs/dump_context.h"

namespace flashimg {

// Names that cannot be files here are made safe and said (extract.renamed): control bytes
// (NUL among them) become '_', "." and ".." become "_." and "_..", a name longer than 255
// bytes is cut, and one that another takes already (compared without case, as a FAT stick
// would) gets "-2" before its extension. A file the filesystem cannot give whole (its
// reader names the damage) or whose path would be too long is left out (extract.left-out).
// A file whose name says it holds a credential (formats/secrets.h's words) or whose bytes
// hold a PEM private key is created 0600; the others as a plain create makes them. A dump
// cut inside a filesystem's partition fails before anything is written. Memory: one copy
// buffer of 1 MiB, whatever the files' sizes.
void extract_files(dump_context& ctx);

}  // namespace flashimg
