"""The command line of korvoquestnes_vantra: one module per command.

Each command module has `add_parser(subparsers)`, which registers the command
and sets `run` on its namespace. Heavy and optional imports (the levels
module, Pillow, imageio, pygame, tqdm) happen inside the commands, so that
`--help` and argument errors never need them.
"""
