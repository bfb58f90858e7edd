// libarchive's functions, forwarded to the distribution's libarchive.so.13 opened on first use:
// only `update` reads an archive, and the library brings libxml2, ICU and compressors with it.
// The writing calls pack the troubleshooting bundle and serve the tests, which pack release
// archives.
#include <archive.h>
#include <archive_entry.h>

#include "base/dynlib.h"

namespace {
// Each QUILLFEN_FORWARD line defines a C function with libarchive's own name and signature, so
// callers use the library's normal API. On its first call, such a function gets the shared handle
// from archiveLib(), which opens the library unless an earlier call already has, and keeps the
// address it looked up in a static of its own; later calls go straight through that pointer. The
// reading, writing and entry functions all use the one SharedLibrary object. If the library or the
// symbol cannot be found, that first call prints the reason and ends the process with status 1,
// since the C signatures leave no room for a Result.
quillfen::base::SharedLibrary& archiveLib() {
  return quillfen::base::archiveLibrary();
}
}  // namespace

// The first list holds the typed parameters and the second the names passed on, which must be in
// the same order. The function's name is also the string looked up in the library, and its return
// type is taken from the header's declaration. A further libarchive function needs a line of its
// own here to go through the library opened on demand.
QUILLFEN_FORWARD(archiveLib(), archive_error_string, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_read_new, (void), ())
QUILLFEN_FORWARD(archiveLib(), archive_read_free, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_read_support_filter_all, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_read_support_format_tar, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_read_support_format_zip, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_read_open_filename,
                 (struct archive * a, const char* name, size_t block), (a, name, block))
QUILLFEN_FORWARD(archiveLib(), archive_read_next_header,
                 (struct archive * a, struct archive_entry** entry), (a, entry))
QUILLFEN_FORWARD(archiveLib(), archive_read_data_block,
                 (struct archive * a, const void** buf, size_t* size, la_int64_t* offset),
                 (a, buf, size, offset))

QUILLFEN_FORWARD(archiveLib(), archive_write_new, (void), ())
QUILLFEN_FORWARD(archiveLib(), archive_write_free, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_write_close, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_write_add_filter_gzip, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_write_set_format_pax_restricted, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_write_set_format_zip, (struct archive * a), (a))
QUILLFEN_FORWARD(archiveLib(), archive_write_open_filename, (struct archive * a, const char* name),
                 (a, name))
QUILLFEN_FORWARD(archiveLib(), archive_write_open_fd, (struct archive * a, int fd), (a, fd))
QUILLFEN_FORWARD(archiveLib(), archive_write_header, (struct archive * a, struct archive_entry* e),
                 (a, e))
QUILLFEN_FORWARD(archiveLib(), archive_write_data, (struct archive * a, const void* buf, size_t n),
                 (a, buf, n))

QUILLFEN_FORWARD(archiveLib(), archive_entry_new, (void), ())
QUILLFEN_FORWARD(archiveLib(), archive_entry_free, (struct archive_entry * e), (e))
QUILLFEN_FORWARD(archiveLib(), archive_entry_pathname, (struct archive_entry * e), (e))
QUILLFEN_FORWARD(archiveLib(), archive_entry_filetype, (struct archive_entry * e), (e))
QUILLFEN_FORWARD(archiveLib(), archive_entry_set_filetype,
                 (struct archive_entry * e, unsigned int t), (e, t))
QUILLFEN_FORWARD(archiveLib(), archive_entry_set_pathname,
                 (struct archive_entry * e, const char* p), (e, p))
QUILLFEN_FORWARD(archiveLib(), archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T m),
                 (e, m))
QUILLFEN_FORWARD(archiveLib(), archive_entry_set_mtime,
                 (struct archive_entry * e, time_t t, long ns), (e, t, ns))
QUILLFEN_FORWARD(archiveLib(), archive_entry_set_size, (struct archive_entry * e, la_int64_t n),
                 (e, n))
