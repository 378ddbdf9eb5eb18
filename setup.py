"""The Python package `qar`, for pip: `pip install --no-build-isolation --no-index .` from this
folder builds the extension from the library's sources here (with libcurl for URLs, as Debian's
libcurl4-openssl-dev gives it) and needs nothing from a package index. The project's own build
(CMake, `make check`) builds and tests the same package."""
import glob
import os
import re

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "CMakeLists.txt")) as f:
    version = re.search(r"project\(qar VERSION ([0-9.]+)", f.read()).group(1)

library_sources = (["lib/open_archive.cc", "lib/read_archive.cc", "lib/verify_archive.cc",
                    "lib/archive_checks.cc", "lib/archive_seal.cc",
                    "lib/archive_writer.cc", "lib/read_ahead.cc"] +
                   ["lib/writer/" + name for name in (
                       "member_table.cc", "temporary_files.cc", "archive_layout.cc",
                       "split_parts.cc", "trailer_writing.cc")] +
                   ["lib/remote/" + name for name in (
                       "s3_location.cc", "content_md5.cc", "url_open.cc", "url_transfer.cc",
                       "connection_pool.cc", "part_reader.cc", "read_stream.cc", "member_planner.cc",
                       "url_put.cc", "url_requests.cc", "s3_listing.cc", "store_upload.cc",
                       "trailer_beside.cc", "open_by_map.cc")] +
                   ["common/archive_format.cc", "common/block_copy.cc", "common/buffered_io.cc",
                    "common/member_name_safety.cc", "common/split_names.cc", "common/work_pool.cc",
                    "common/crc32c.cc", "common/archive_trailer.cc", "platform/files_posix.cc",
                    "platform/memory_blocks_posix.cc"])

setup(
    name="qar",
    version=version,
    description="Random access to qar archives: read members in place from files or web "
                "servers, write archives, feed training loops and Dask",
    license="MIT",
    packages=["qar"],
    package_dir={"qar": "python/qar"},
    package_data={"qar": ["py.typed", "*.pyi"]},
    ext_modules=[Extension(
        "qar._qar",
        sources=["python/qar/_qar.cc"] + library_sources,
        include_dirs=[here],
        define_macros=[("QAR_VERSION", f'"{version}"')],
        extra_compile_args=["-std=c++17", "-fvisibility=hidden"],
        libraries=["pthread", "dl"],
    )],
    python_requires=">=3.8",
    # Beside the CMake build's own folder, not in it.
    options={"build": {"build_base": "build-python"}},
)
