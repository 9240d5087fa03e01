"""The image's layout constants as the linked ELF carries them (start-up/image_layout.h,
made into symbols and name lists by start-up/image_layout.S). The host tools and tests read
them here instead of keeping copies."""

from dataclasses import dataclass

from . import elf as elf_reader

STACK_GUARD = "__stack_chk_guard"


@dataclass(frozen=True)
class Layout:
    kernel_load_offset: int
    stack_size: int
    heap_size: int
    flat_map_size: int
    address_table_symbols: tuple      # the symbols that may own a slot (the guard apart)
    armv7_only_routines: tuple

    @property
    def allowed_got_symbols(self):
        return frozenset(self.address_table_symbols) | {STACK_GUARD}


def names(data):
    return tuple(name.decode() for name in data.split(b"\0") if name)


def read_layout(image_elf):
    """The layout of a linked image: image_elf is a path or an elf.Elf. A missing symbol or
    section is an elf.ElfError that names it."""
    if not isinstance(image_elf, elf_reader.Elf):
        image_elf = elf_reader.Elf(image_elf)
    slots = names(image_elf.section_data(".image_layout.address_table"))
    count = image_elf.value("__image_address_table_slots")
    if count != len(slots):
        raise elf_reader.ElfError(f"{image_elf.path}: the layout names {len(slots)} "
                                  f"address-table symbols but counts {count}")
    return Layout(
        kernel_load_offset=image_elf.value("__image_kernel_load_offset"),
        stack_size=image_elf.value("__image_stack_size"),
        heap_size=image_elf.value("__image_heap_size"),
        flat_map_size=image_elf.value("__image_flat_map_size"),
        address_table_symbols=slots,
        armv7_only_routines=names(image_elf.section_data(".image_layout.armv7_only")),
    )
