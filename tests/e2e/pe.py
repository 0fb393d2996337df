"""A small reader of Windows PE executables: headers, imports and resources."""
import struct
from dataclasses import dataclass, field

MACHINE_I386 = 0x14C
MACHINE_AMD64 = 0x8664
SUBSYSTEM_GUI = 2
RT_ICON = 3
RT_GROUP_ICON = 14


@dataclass
class IconEntry:
    width: int
    height: int
    colours: int
    bit_count: int
    size: int
    icon_id: int


@dataclass
class Image:
    machine: int
    timestamp: int
    magic: int
    image_base: int
    size_of_image: int
    subsystem: int
    imports: list = field(default_factory=list)
    # Resource type -> list of (id, data) in directory order.
    resources: dict = field(default_factory=dict)

    @property
    def is_pe32(self):
        return self.magic == 0x10B


class Reader:
    def __init__(self, data):
        self.data = data
        (self.pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[:2] != b"MZ" or data[self.pe_offset:self.pe_offset + 4] != b"PE\0\0":
            raise ValueError("not a PE executable")
        coff = self.pe_offset + 4
        (self.machine, sections, self.timestamp, _, _, optional_size, _) = struct.unpack_from(
            "<HHIIIHH", data, coff)
        self.optional = coff + 20
        (self.magic,) = struct.unpack_from("<H", data, self.optional)
        pe32 = self.magic == 0x10B
        if pe32:
            (self.image_base,) = struct.unpack_from("<I", data, self.optional + 28)
        else:
            (self.image_base,) = struct.unpack_from("<Q", data, self.optional + 24)
        (self.size_of_image,) = struct.unpack_from("<I", data, self.optional + 56)
        (self.subsystem,) = struct.unpack_from("<H", data, self.optional + 68)
        directories = self.optional + (96 if pe32 else 112)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(16)]
        self.sections = []
        table = self.optional + optional_size
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        rva, _ = self.directories[1]
        names = []
        position = self.offset(rva) if rva else None
        while position is not None:
            fields = struct.unpack_from("<IIIII", self.data, position)
            if not any(fields):
                break
            names.append(self.string(fields[3]))
            position += 20
        return names

    def resources(self):
        rva, _ = self.directories[2]
        if not rva:
            return {}
        base = self.offset(rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield name, target

        found = {}
        for type_id, type_dir in entries(0):
            for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
                for _, leaf in entries(name_dir & 0x7FFFFFFF):
                    data_rva, size, _, _ = struct.unpack_from("<IIII", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.setdefault(type_id, []).append((name_id, self.data[start:start + size]))
        return found


def read(path):
    with open(path, "rb") as f:
        reader = Reader(f.read())
    return Image(reader.machine, reader.timestamp, reader.magic, reader.image_base,
                 reader.size_of_image, reader.subsystem, reader.imports(), reader.resources())


def icon_group(data):
    """The entries of an RT_GROUP_ICON resource."""
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    if kind != 1:
        raise ValueError("not an icon group")
    entries = []
    for i in range(count):
        w, h, colours, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        entries.append(IconEntry(w or 256, h or 256, colours, bits, size, icon_id))
    return entries


def icon_image_format(data):
    """(width, height, bits per pixel) from an RT_ICON resource's bitmap header."""
    size, width, double_height, _, bits = struct.unpack_from("<IiiHH", data, 0)
    if size != 40:
        raise ValueError("icon image is not a bitmap")
    return width, double_height // 2, bits
