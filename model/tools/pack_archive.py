#!/usr/bin/python3
"""Packs the model archive: a gzip-compressed tar whose members are
tmp/export/enc.onnx, tmp/export/erb_dec.onnx, tmp/export/df_dec.onnx and
tmp/export/config.ini, in that order, each preceded by a pax extended header.

    /usr/bin/python3 model/tools/pack_archive.py NETS_DIR CONFIG_INI OUT.tar.gz

The output is reproducible: fixed time stamps and owners, no file name in
the gzip header.
"""

import gzip
import io
import os
import sys
import tarfile

MEMBERS = ("enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini")
PREFIX = "tmp/export/"
MTIME = 1700000000


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    nets_dir, config_path, out_path = sys.argv[1:]
    sources = {name: os.path.join(nets_dir, name) for name in MEMBERS[:3]}
    sources["config.ini"] = config_path

    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in MEMBERS:
            with open(sources[name], "rb") as f:
                data = f.read()
            if not data:
                sys.exit(f"{sources[name]} is empty")
            info = tarfile.TarInfo(PREFIX + name)
            info.size = len(data)
            info.mtime = MTIME
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            # tarfile writes a pax header only when a field needs one; asking
            # for the path record puts one before every member.
            info.pax_headers = {"path": info.name}
            tar.addfile(info, io.BytesIO(data))

    with open(out_path, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
            gz.write(tar_bytes.getvalue())
    print(f"{out_path}: {os.path.getsize(out_path)} bytes of gzip, {len(tar_bytes.getvalue())} bytes of tar")


if __name__ == "__main__":
    main()
