// Second run, another browser process over the same plug-in folder: the first run's notes are there.
checkEqual(createPlugin('application/x-toy').note('second'), 'first second', 'the kept folder');
done();
