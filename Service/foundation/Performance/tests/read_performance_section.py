#!/usr/bin/env python3
"""Reads a performance counter section the way an outside reader would.

Walks the objects from offset 0 using only the records' own fields, and
prints one line per object, per counter definition, and per instance in use
(with its name and the 32-bit counter values), then the total size walked.
Used by the tests as a reader independent of the server's code.

usage: read_performance_section.py <section file>
"""
import struct
import sys

OBJECT = struct.Struct("<12I2q")      # PERF_OBJECT_TYPE, 64 bytes
COUNTER = struct.Struct("<5Ii4I")     # PERF_COUNTER_DEFINITION, 40 bytes
INSTANCE = struct.Struct("<3Ii2I")    # PERF_INSTANCE_DEFINITION, 24 bytes
NAME_CHARS = 256                      # instance names of objects with instances


def signed(value):
    return value - (1 << 32) if value >= 1 << 31 else value


def main():
    data = open(sys.argv[1], "rb").read()
    offset = 0
    while offset < len(data):
        (total, definition_length, header_length, name_index, _name, help_index, _help,
         detail, num_counters, default_counter, num_instances, code_page,
         perf_time, perf_freq) = OBJECT.unpack_from(data, offset)
        num_instances = signed(num_instances)
        if header_length != 64 or definition_length != 64 + 40 * num_counters:
            print("bad object at %d" % offset)
            return 1
        print("object %d total=%d definition=%d header=%d name=%d help=%d detail=%d counters=%d "
              "default=%d instances=%d codepage=%d time=%d freq=%d"
              % (offset, total, definition_length, header_length, name_index, help_index, detail,
                 num_counters, signed(default_counter), num_instances, code_page, perf_time, perf_freq))
        for j in range(num_counters):
            (length, c_name, _cn, c_help, _ch, scale, c_detail, c_type, size,
             c_offset) = COUNTER.unpack_from(data, offset + 64 + 40 * j)
            print("counter %d length=%d name=%d help=%d scale=%d detail=%d type=0x%08X size=%d offset=%d"
                  % (j, length, c_name, c_help, scale, c_detail, c_type, size, c_offset))
        block = 8 * num_counters + 8
        area = offset + definition_length
        if num_instances < 0:
            (byte_length,) = struct.unpack_from("<I", data, area)
            values = [struct.unpack_from("<I", data, area + 8 + 8 * j)[0] for j in range(num_counters)]
            print("block length=%d values=%s" % (byte_length, values))
            offset = area + block
            continue
        blocks = area + 24 * num_instances
        names = blocks + block * num_instances
        for m in range(num_instances):
            first = struct.unpack_from("<H", data, names + 2 * NAME_CHARS * m)[0]
            (byte_length,) = struct.unpack_from("<I", data, blocks + block * m)
            if m in (0, num_instances - 1) and byte_length != block:
                print("bad block length %d in instance %d" % (byte_length, m))
            if first == 0:
                continue
            (i_length, parent_title, parent_instance, unique, name_offset,
             name_length) = INSTANCE.unpack_from(data, area + 24 * m)
            raw = data[names + 2 * NAME_CHARS * m: names + 2 * NAME_CHARS * (m + 1)]
            name = raw.decode("utf-16-le").split("\0")[0]
            values = [struct.unpack_from("<I", data, blocks + block * m + 8 + 8 * j)[0]
                      for j in range(num_counters)]
            print("instance %d length=%d parent=%d/%d unique=%d nameoffset=%d namelength=%d name=%s values=%s"
                  % (m, i_length, parent_title, parent_instance, signed(unique), name_offset, name_length,
                     name, values))
        offset = names + 2 * NAME_CHARS * num_instances
    print("size %d" % offset)
    return 0


if __name__ == "__main__":
    sys.exit(main())
