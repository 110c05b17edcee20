// Stand-in for the agent command line's entry file. The fake Node executable beside it (node.py) plays
// the command line itself; this file only has to exist, be a regular file and carry an identity.
export {};
