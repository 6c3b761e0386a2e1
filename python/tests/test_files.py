"""Firmware files without a device: pack() and inspect()."""

import hashlib
import struct

import pytest

import velk


def packed_by_hand(image):
    """The file format written out independently: size, MD5, padded image."""
    padding = b"\xff" * (-len(image) % 16)
    return struct.pack("<I", len(image)) + hashlib.md5(image).digest() + image + padding


@pytest.mark.parametrize("size", [1, 15, 16, 17, 4096, 70001])
def test_pack_writes_the_file_format(size):
    image = bytes((i * 7 + 3) & 0xFF for i in range(size))
    assert velk.pack(image) == packed_by_hand(image)
    assert velk.pack(bytearray(image)) == velk.pack(memoryview(image)) == velk.pack(image)


def test_pack_refuses_an_empty_image():
    with pytest.raises(velk.UsageError):
        velk.pack(b"")
    # A path (or any text) where the image's bytes belong: our own error,
    # saying how to read the file.
    for not_bytes in ("abc", 12, None):
        with pytest.raises(velk.UsageError, match=r"pack\(\) takes the image's bytes.*read_bytes"):
            velk.pack(not_bytes)


def test_inspect_a_good_file(workdir):
    image = bytes(range(256)) * 3 + b"\x01\x02"
    path = workdir / "good.velkf"
    path.write_bytes(velk.pack(image))
    info = velk.inspect(path)
    assert info.ok and info.defect is None
    assert info.path == str(path)
    assert info.firmware_size == len(image)
    assert info.md5 == info.image_md5 == hashlib.md5(image).hexdigest()
    assert info.image_size == info.blocks * 16 == len(image) + 14
    assert info.file_size == 20 + info.image_size


@pytest.mark.parametrize("offset", [0, 4, 20])
def test_inspect_names_the_defect(workdir, offset):
    data = bytearray(velk.pack(bytes(range(64))))
    data[offset] ^= 0x40  # the size field, the digest, the image
    path = workdir / "bad.velkf"
    path.write_bytes(bytes(data))
    info = velk.inspect(path)
    assert not info.ok
    assert isinstance(info.defect, str) and info.defect


@pytest.mark.parametrize("content", [None, b"", b"\x00" * 19, b"\x10\x00\x00\x00" + b"\x00" * 24])
def test_inspect_refuses_what_is_no_firmware_file(workdir, content):
    path = workdir / "broken.velkf"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(velk.BadFile) as raised:
        velk.inspect(path)
    assert raised.value.kind == "bad_file"
    assert str(path) in str(raised.value)
