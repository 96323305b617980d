// First run over a kept plug-in folder: the toy's notes file starts there.
checkEqual(createPlugin('application/x-toy').note('first '), 'first ', 'a fresh folder');
done();
