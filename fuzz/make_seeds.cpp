// Seed inputs for the fuzz targets: small clips in the car's layout (and damaged ones), camera CSV
// files of the same frames, request heads as the loopback servers get them, and update archives.
// Usage: make_seeds CLIP_DIR CSV_DIR HTTP_DIR [ARCHIVE_DIR]
#include <fstream>
#include <string>

#include "core/storage/sei.h"
#include "support/clip_builder.h"
#include "support/tar_builder.h"

namespace {
// Binary mode writes the bytes exactly as built, so CR LF pairs and NUL bytes in a seed survive on
// every platform. No folder is created here; the target directory has to exist already.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Update archives: compressed ones as the channel serves them, and plain tar streams (the target
// compresses those) with the headers two readers may read differently.
void archive_seeds(const std::string& dir) {
  using testutil::TarMember;
  // Links that stay inside the tree by a detour: bin/up goes through lib/../lib/x.so to
  // bin/lib/x.so, and from there to x.so.1.
  testutil::write_tar_gz(dir + "/sound.tar.gz",
                         {TarMember::folder("bin/"), TarMember::file("bin/Korrin", "#!/bin/sh\n", 0755),
                          TarMember::file("bin/VERSION", "2.0\n"), TarMember::folder("bin/lib/", 0555),
                          TarMember::file("bin/lib/x.so.1", "so"), TarMember::link_to("bin/lib/x.so", "x.so.1"),
                          TarMember::link_to("bin/up", "lib/../lib/x.so"), TarMember::hard_link_to("bin/again", "bin/VERSION")});
  // A chain of links, where "b/../b" passes through the link b itself: b leads to sub, ".."
  // returns to bin/d, and b leads to sub again.
  testutil::write_tar_gz(dir + "/links.tar.gz", {TarMember::folder("bin/d/sub/"), TarMember::link_to("bin/d/a", "b/../b"),
                                                 TarMember::link_to("bin/d/b", "sub"), TarMember::link_to("top", "bin/d/a")});
  using testutil::pax_record;
  using testutil::tar_body;
  using testutil::tar_header;
  const std::string global = pax_record("linkpath", "../../outside");
  const std::string local = pax_record("path", "bin/long");
  // The global record holds for later members, so bin/escape has the target "ui" in its header and
  // "../../outside" in the record. The local record renames only the next member, bin/short, which
  // the last hard link still names by its old name. Each size must match its body: 3 counts the
  // NUL after "ui", which is why that string is given an explicit length.
  put(dir + "/pax.tar", tar_header("pax_global_header", 'g', global.size()) + tar_body(global) +
                            tar_header("bin/escape", '2', 0, "ui", 0777) + tar_header("PaxHeaders/l", 'x', local.size()) +
                            tar_body(local) + tar_header("bin/short", '0', 2) + tar_body("ab") +
                            tar_header("././@LongLink", 'K', 3) + tar_body(std::string("ui\0", 3)) +
                            tar_header("bin/k", '2', 0, "x") + tar_header("bin/h", '1', 0, "bin/short") + testutil::tar_end());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  if (argc == 5) archive_seeds(argv[4]);
  const std::string clips = argv[1], csvs = argv[2], heads = argv[3];
  const auto frames = testutil::drive_frames(6);
  using testutil::ClipDamage;
  int n = 0;
  // The counter numbers the files in list order, clip0 for the undamaged clip up to clip3 for
  // kUnitPastEnd.
  for (ClipDamage d : {ClipDamage::kNone, ClipDamage::kCutShort, ClipDamage::kBadPayload, ClipDamage::kUnitPastEnd}) {
    put(clips + "/clip" + std::to_string(n++), testutil::clip_bytes(frames, {.video_bytes_per_frame = 40, .damage = d}));
  }
  put(clips + "/moov_first", testutil::clip_bytes(frames, {.moov_first = true}));
  put(clips + "/extended", testutil::clip_bytes(frames, {.extended_mdat_size = true}));

  const std::string front = core::storage::sei::sei_csv_text(frames);
  // The second camera starts two frames late, with four of the six frames; the offset needs at
  // least two frames.
  const std::string back = core::storage::sei::sei_csv_text(std::vector<SeiMetadata>(frames.begin() + 2, frames.end()));
  // One NUL byte separates the two files. It is built by count because a "\0" literal would
  // convert to an empty string.
  put(csvs + "/two_cameras", front + std::string(1, '\0') + back);
  put(csvs + "/one_camera", front);
  // A quoted comma, a doubled quote, all three line endings (CR LF, lone CR, lone LF) and an empty
  // quoted field with no line end after it.
  put(csvs + "/quoted", "a,\"b,\"\"c\"\r\nd\re\n\"\"");

  // The body is exactly the 33 bytes that Content-Length announces.
  put(heads + "/relay", "POST / HTTP/1.1\r\nHost: 127.0.0.1:45121\r\nX-Korrin-Relay-Token: 0a1b\r\n"
                        "Content-Length: 33\r\n\r\nsigninwithapple://callback?code=a");
  put(heads + "/landing", "GET /google?code=4%2Fa&state=s HTTP/1.1\nHost: 127.0.0.1:38251\nAccept: */*\n\n");
  put(heads + "/post", "POST /google HTTP/1.0\r\nOrigin: http://127.0.0.1:38251\r\nContent-Length: +0012 \r\n\r\n");
  return 0;
}
